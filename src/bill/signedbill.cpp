// The signed-bill document record: the digest a composed document carries,
// and reading and checking it on a document that carries one.
#include "bill/signedbill.h"

#include <cctype>
#include <new>

#include "bill/pdflog.h"
#include "core/clock.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "sdk/creationdate.h"
#include "crypto/identity.h"
#include "sdk/sdksession.h"

namespace {

// Used for every document composed here, and assumed on reading when a digest names no cipher.
constexpr const char* kCipher = "ecb-aes-256";

// The loop variable is unsigned because std::isxdigit is undefined for negative values other than
// EOF. Empty text passes, so callers have to check the length themselves.
bool isHex(const std::string& text) {
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

}  // namespace

// The parameter is ignored; it is there to fit the digestStart callback. The handle returned goes
// through HashUpdate and ends in pdfHashFinish.
int64_t pdfHashInit(int64_t) { return HashInit("sha-256"); }

std::string pdfHashFinish(int64_t handle) { return HashFinish(handle); }

// Returns 0 on success, 64 for a null context, 68 when memory runs out, or the code of VPPInit.
// The input methods are copied from the context, and the parser is stored there only once VPPInit
// has succeeded.
int64_t initPdfContext(PdfContext* context) {
  if (!context) return 64;
  auto* parser = new (std::nothrow) VppContext;
  if (!parser) {
    sdkSetError(68);
    return 68;
  }
  parser->inputMethods = context->methods;
  parser->digestStart = pdfHashInit;
  parser->digestAdd = HashUpdate;
  parser->digestFinish = pdfHashFinish;
  const int64_t result = VPPInit(parser);
  // The new parser does not belong to the context yet, so freePdfContext would not reach it and it
  // is released here by hand. The SDK error is 99, while the caller gets the code of VPPInit.
  if (result) {
    sdkSetError(99);
    vpp_freeRegexes(parser);
    delete parser;
    freePdfContext(context);
    return result;
  }
  context->parser = parser;
  context->initialised = 1;
  return 0;
}

// Resets the whole context, so a second call finds no parser and does nothing more. The reset also
// drops the methods table, which must be set again before another initPdfContext. Documents opened
// with this parser must not use it afterwards.
void freePdfContext(PdfContext* context) {
  if (!context) return;
  if (context->parser) {
    vpp_freeRegexes(context->parser);
    delete context->parser;
  }
  *context = PdfContext{};
}

std::string EncryptUtf8String(const std::string& algorithm, const std::string& text, const std::string& keyHex,
                              int64_t* error, const std::string& ivHex) {
  return CipherUtf8String(1, algorithm, text, keyHex, error, ivHex);
}

// Standard Base64 with padding. Bytes are cast to uint8_t before shifting, since a negative char
// would spread its sign bits over the neighbouring groups.
std::string Base64EncodeString(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over. "M" becomes "TQ==" and "Ma" becomes "TWE=", so the output
  // length is a multiple of four.
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encodeDigest(const Json& digest) {
  std::string bytes = jsonCompose(digest);
  // A JSON text of 101 bytes grows to 102 and then to 136 characters. VLParseDoc relies on there
  // being at most one such byte.
  if (bytes.size() % 2) bytes.push_back('\0');
  return Base64EncodeString(bytes);
}

// The context must have come through initPdfContext successfully, otherwise 99 is returned. A
// document already held is replaced, and after a failed VPPInitDoc the new one is released again.
int64_t VLInitDoc(VLDocument* doc, PdfContext* context, int64_t input) {
  if (!doc || !context) return 64;
  if (!context->initialised || !context->parser) return 99;
  doc->context = context->parser;
  doc->document.reset(new (std::nothrow) VppDocument);
  if (!doc->document) return 68;
  const int64_t result = VPPInitDoc(doc->document.get(), context->parser, input);
  if (result) {
    PLOG(LL_CRIT, "failed to parse PDF error: " + std::to_string(result));
    VPPFreeDoc(doc);
  }
  return result;
}

// Builds the digest twice. The document hash depends on the length reserved for the digest, yet
// the digest has to contain that hash, so a first version with a placeholder fixes the length and
// a second one carries the real value.
int64_t VLCreateDoc(VLDocument* doc, int64_t output) {
  if (!doc || !doc->document) return 64;
  VppDocument* pdf = doc->document.get();
  pdf->outputHandle = output;
  doc->cipher = kCipher;
  int64_t error = 0;
  // 256 bits written in hex are 64 digits, which is the length tested below.
  doc->key = GenerateRandomHEX(256, &error);
  // The ECB mode takes no IV, so the Cipher field ends in a bare bar: "ecb-aes-256|".
  doc->iv.clear();
  // Every failure of the random source, the cipher or the hash ends here: an
  // empty key or an empty hash must never be written as a success.
  if (error || doc->key.size() != 64) {
    PLOG(LL_CRIT, "no random document key: " + std::to_string(error));
    doc->key.clear();
    return 99;
  }
  Json digest = Json::object();
  digest["Format"] = "vantelle";
  digest["Version"] = "2.0";
  digest["Cipher"] = doc->cipher + "|" + doc->iv;
  // The key's 64 characters stand in for the document hash until that is known. The length set
  // below fits the final digest only if both texts encipher to the same length.
  digest["PDFHash"] = EncryptUtf8String(doc->cipher, doc->key, doc->key, &error, doc->iv);
  // Read from the clock once and kept for both versions. From here on only PDFHash may change, or
  // the reserved length would no longer match.
  digest["CreationDate"] = formatCreationDate(unixSeconds());
  digest["Recipient"] = doc->recipient;
  digest["SenderIdentity"] = doc->senderIdentity ? doc->senderIdentity->pubCert : std::string();
  digest["ProviderURL"] = doc->providerUrl;
  if (error || digest["PDFHash"].get<std::string>().empty()) {
    PLOG(LL_CRIT, "the document key could not be enciphered: " + std::to_string(error));
    return 99;
  }
  std::string encoded = encodeDigest(digest);
  // Has to come before VPPHash, which works with the length set here.
  VPPSetDigestLength(pdf, static_cast<int64_t>(encoded.size()));
  int64_t result = VPPHash(pdf);
  if (result) return result;
  const std::string documentHash = VPPGetDocumentHash(pdf);
  digest["PDFHash"] = EncryptUtf8String(doc->cipher, documentHash, doc->key, &error, doc->iv);
  if (documentHash.empty() || error || digest["PDFHash"].get<std::string>().empty()) {
    PLOG(LL_CRIT, "the document hash could not be enciphered: " + std::to_string(error));
    return 99;
  }
  PLOG(LL_VERB, "Vantelle Digest: " + jsonCompose(digest));
  encoded = encodeDigest(digest);
  // Taken over the Base64 text and not over the JSON. VLParseDoc does the same, so the hash codes
  // of the writing and the reading side can be compared.
  doc->digestHashcode = HashOfString(encoded, "sha-256", &error);
  if (error || doc->digestHashcode.empty()) {
    PLOG(LL_CRIT, "the digest hash code could not be computed: " + std::to_string(error));
    return 99;
  }
  return VPPWriteVLD(pdf, encoded);
}

// Reads the digest and fills hash, values, cipher and IV for VLVerifyDoc. VL_VALID here means that
// the record was read and its cipher is known; whether the hash matches is not decided until the
// key is available.
int64_t VLParseDoc(VLDocument* doc) {
  if (!doc || !doc->document) {
    sdkSetError(74);
    return VL_NO;
  }
  VppDocument* pdf = doc->document.get();
  const int64_t verdict = VPPParseVLD(pdf);
  doc->parserError = pdf->status;
  if (pdf->status) {
    PLOG(LL_CRIT, "failed to verify PDF: " + std::to_string(pdf->status));
    sdkSetError(74);
    return verdict;
  }
  if (verdict != VL_VALID) {
    sdkSetError(74);
    return verdict;
  }
  doc->documentHash = VPPGetDocumentHash(pdf);
  const std::string encoded = VPPGetDigest(pdf);
  doc->digestHashcode = HashOfString(encoded, "sha-256");
  // The stored bytes are UTF-8 with at most one zero byte of padding, which
  // the decoding stops at.
  doc->digestText = Base64DecodeString(encoded, TF_UTF8);
  PLOG(LL_VERB, "Retrieved Digest: " + doc->digestText);
  // Values of an earlier parse must not mix with the new ones. The counter then tells VLVerifyDoc
  // and VLGetDigestValue that a digest has been read.
  doc->digestValues.clear();
  ++doc->digestParsed;
  JsonDoc parsed = jsonParse(doc->digestText);
  if (parsed && parsed->is_object()) {
    // Strings are stored without their quotes. Other values are kept as JSON text, so every field
    // can be handed out as a string.
    for (const auto& [name, value] : parsed->items())
      doc->digestValues[name] = value.is_string() ? value.get<std::string>() : jsonCompose(value);
  } else {
    PLOG(LL_WARN, "the digest is not a JSON object");
  }
  const auto cipherAt = doc->digestValues.find("Cipher");
  const std::string cipher = cipherAt == doc->digestValues.end() ? "" : cipherAt->second;
  if (cipher.empty()) {
    doc->cipher = kCipher;
    doc->iv.clear();
  } else {
    // The field reads as name, bar, IV, and a second bar ends the IV. "ecb-aes-256|" gives the
    // name and an empty IV; without a bar the whole text is the name.
    const size_t bar = cipher.find('|');
    doc->cipher = cipher.substr(0, bar);
    doc->iv.clear();
    if (bar != std::string::npos) {
      const size_t second = cipher.find('|', bar + 1);
      doc->iv = cipher.substr(bar + 1, second == std::string::npos ? std::string::npos : second - bar - 1);
    }
  }
  // Only the two ciphers by their full names, the chained one with an IV of
  // one block.
  const bool ecb = doc->cipher == "ecb-aes-256" && doc->iv.empty();
  // One AES block is 16 bytes, hence 32 hex digits. isHex alone would accept an empty IV, so the
  // length test is needed too.
  const bool cbc = doc->cipher == "cbc-aes-256" && doc->iv.size() == 32 && isHex(doc->iv);
  if (!ecb && !cbc) {
    sdkSetError(80);
    return VL_INVALID;
  }
  return VL_VALID;
}

// Needs a successful VLParseDoc first. It deciphers the PDFHash field with the key and compares
// the result with the hash computed from the file. The key is stored in the document even when the
// check fails.
int64_t VLVerifyDoc(VLDocument* doc, const std::string& key) {
  if (!doc) return VL_INVALID;
  doc->key = key;
  if (!doc->digestParsed || doc->documentHash.empty() || key.empty()) return VL_INVALID;
  const auto at = doc->digestValues.find("PDFHash");
  const std::string encrypted = at == doc->digestValues.end() ? "" : at->second;
  PLOG(LL_VERB, "Retrieved encrypted document hash: " + encrypted);
  int64_t error = 0;
  const std::string plain = DecryptUtf8String(doc->cipher, encrypted, key, &error, doc->iv);
  // A cipher error or an empty result counts as a mismatch, whatever the hash is.
  if (!error && !plain.empty() && plain == doc->documentHash) return VL_VALID;
  // The key stays out of the log: whoever reads the log could otherwise
  // make a forged digest pass.
  PLOG(LL_VERB, "Document Hash: " + doc->documentHash + " does not match document hash in vantelle digest: " + plain);
  return VL_INVALID;
}

// "DocumentHashcode" is answered with the hash computed from the file, even if the digest has a
// field of that name. An unknown field and a digest not yet read both give empty text.
std::string VLGetDigestValue(const VLDocument* doc, const std::string& name) {
  if (!doc || !doc->digestParsed || doc->digestValues.empty() || name.empty()) return "";
  if (name == "DocumentHashcode") return doc->documentHash;
  const auto at = doc->digestValues.find(name);
  return at == doc->digestValues.end() ? "" : at->second;
}

std::string VLGetDigestHashcode(const VLDocument* doc) { return doc ? doc->digestHashcode : ""; }

std::string VLCheckCodeText(int64_t code) {
  switch (code) {
    case VL_NO: return "no";
    case VL_CORRUPT: return "corrupt";
    case VL_INVALID: return "invalid";
    case VL_VALID: return "valid";
    default: return "invalid Vantelle document code";
  }
}

// "/tmp/bill.pdf" becomes "/tmp/bill_vantelle.pdf". A dot before the last slash belongs to a
// directory, so "/a.b/bill" becomes "/a.b/bill_vantelle".
std::string VLOutputFileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < nameStart) return path + "_vantelle";
  return path.substr(0, dot) + "_vantelle." + path.substr(dot + 1);
}

int64_t isVantelleDoc(const VLDocument* doc) {
  return doc && doc->document && doc->document->hasSignedBill ? 1 : 0;
}

// Takes effect only if called before VLCreateDoc, which copies the recipient into the digest.
void setDocRecipient(VLDocument* doc, const std::string& recipient) {
  if (doc) doc->recipient = recipient;
}

// Only the pointer is kept. The identity must stay alive until VLCreateDoc has read its
// certificate; null leaves the SenderIdentity field empty.
void setDocSenderIdentity(VLDocument* doc, const Identity* identity) {
  if (doc) doc->senderIdentity = identity;
}

void setDocProviderUrl(VLDocument* doc, const std::string& url) {
  if (doc) doc->providerUrl = url;
}

int64_t getDocVerifyStatus(const VLDocument* doc) {
  if (!doc || !doc->document) return 0;
  // A status of 200 comes back as -56. The result 0 is also given when there is no document at
  // all.
  return static_cast<int8_t>(doc->document->status & 0xff);
}

// Works before and after initPdfContext: an existing parser is updated here, and a later one takes
// the table from the context.
void setDocIoMethods(PdfContext* context, const VppIoMethods* methods) {
  if (!context) return;
  context->methods = methods;
  if (context->parser) context->parser->inputMethods = methods;
}

// There is no conversion: a number 1 or the string "true" gives the default, just like a missing
// key.
bool jsonGetBoolean(const Json* object, const std::string& key, bool defaultValue) {
  if (!object || !object->is_object()) return defaultValue;
  const auto at = object->find(key);
  if (at == object->end() || !at->is_boolean()) return defaultValue;
  return at->get<bool>();
}

std::string vantelleStatusText(int64_t code) {
  switch (code) {
    case VL_VALID: return "Valid Vantelle document";
    case VL_NO: return "Not a Vantelle document";
    case VL_INVALID: return "Invalid Vantelle document";
    case VL_CORRUPT: return "Corrupted Vantelle document";
    default: return "An unkwown Vantelle document status was returned.";
  }
}
