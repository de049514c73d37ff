// Document hashing and the incremental update that carries the signed-bill
// object: the input is copied unchanged, one update is appended, and every
// byte but the digest text itself goes into the document's running hash.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "bill/pdflog.h"
#include "bill/pdfparser.h"
#include "crypto/randomhex.h"

namespace {

// One object written by the update. VPPHash collects these while it builds the text and later
// turns each into a classic table line or a row of the cross-reference stream. The offset counts
// from the start of the output file, so it includes the copied input.
struct UpdateEntry {
  int64_t number = 0;
  int64_t generation = 0;
  int64_t offset = 0;
};

// Keys are held without their slash and values as raw PDF text, so a dictionary goes back out one
// entry to a line, as in "/Size 14".
std::string dictLines(const VppDict& dict) {
  std::string out;
  for (const auto& [key, value] : dict) out += "/" + key + " " + value + "\n";
  return out;
}

std::string ref(int64_t number, int64_t generation) {
  return std::to_string(number) + " " + std::to_string(generation) + " R";
}

// Gives the fixed 20-byte line of a classic table: offset 1234 with generation 1 becomes
// "0000001234 00001 n", a blank and a newline. PDF readers rely on that width to step through a
// subsection.
std::string classicEntry(int64_t offset, int64_t generation) {
  char line[32];
  std::snprintf(line, sizeof line, "%010lld %05lld n \n", static_cast<long long>(offset),
                static_cast<long long>(generation));
  return line;
}

// Smallest number of bytes that holds the value: 255 gives 1, 256 gives 2. Zero still gives 1, and
// the stop at 8 keeps the shift below the 64 bits of the type.
int64_t bytesFor(uint64_t value) {
  int64_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

// The first element of an /ID array as it stood ("<...>" or "(...)"), or an
// empty text when there is none that can be read.
std::string firstIdElement(const std::string& value) {
  // For "[<AB> <CD>]" the result is "<AB>", brackets included, so it can be put into the new /ID
  // unchanged.
  size_t open = value.find('[');
  if (open == std::string::npos) return "";
  size_t at = value.find_first_not_of(" \t\r\n", open + 1);
  if (at == std::string::npos) return "";
  if (value[at] == '<') {
    size_t end = value.find('>', at);
    if (end == std::string::npos) return "";
    return value.substr(at, end - at + 1);
  }
  if (value[at] != '(') return "";
  int depth = 0;
  for (size_t i = at; i < value.size(); ++i) {
    char c = value[i];
    // An escaped character can't open or close the string: in "(a\)b)" the first closing
    // parenthesis is skipped and the last one ends the element.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return value.substr(at, i - at + 1);
  }
  return "";
}

// A SigFlags given as a reference: the integer the object holds, 0 when the
// object cannot be read (it then gets the signature bit like any other).
int64_t resolveSigFlags(VppDocument* doc, const std::string& value) {
  long long number = 0, generation = 0;
  char r = 0;
  // The value must look like "12 0 R". All three conversions have to succeed, so a direct number
  // or a malformed text gives 0.
  if (std::sscanf(value.c_str(), "%lld %lld %c", &number, &generation, &r) != 3 || r != 'R') return 0;
  VppXrefEntry e = vpp_lookup(doc, std::to_string(number) + "_" + std::to_string(generation));
  // Only an object that stands in the file itself is read here; one kept in an object stream
  // counts as unreadable.
  if (e.offset < 1 || e.streamObject > 0) return 0;
  std::string text = vpp_readAt(doc, 64, true, e.offset);
  long long n = 0, g = 0, flags = 0;
  char keyword[8] = {0};
  // Expects text such as "12 0 obj 3". The header is compared with the reference afterwards, so an
  // offset that leads to another object isn't taken for the flags.
  if (std::sscanf(text.c_str(), "%lld %lld %3s %lld", &n, &g, keyword, &flags) != 4) return 0;
  if (n != number || g != generation || std::strcmp(keyword, "obj") != 0 || flags < 0) return 0;
  return flags;
}

}  // namespace

// Bytes needed for an offset in the updated file, at two decimal digits a byte, rounded up. An
// input of 100000 with a digest of 5000 gives 107048, six digits, so 3 bytes. This is always wide
// enough, because two decimal digits stay below 256; the 2048 leaves room for the update's own
// text.
int64_t vpp_offsetWidth(int64_t inputSize, int64_t digestLength) {
  const int64_t digits = static_cast<int64_t>(std::to_string(inputSize + digestLength + 2048).size());
  return (digits + 1) / 2;
}

// Fills the field from its last byte backwards, so unused leading bytes become zero: 0x1234 in 3
// bytes is 00 12 34.
void vpp_putBigEndian(uint64_t value, uint8_t* destination, int64_t count) {
  if (!destination || count < 1) return;
  if (count > 8) count = 8;
  for (int64_t i = count - 1; i >= 0; --i) {
    destination[i] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
}

// Must be called before VPPHash, which computes every offset behind the digest from this length.
// VPPWriteVLD later refuses a digest of any other size.
int64_t VPPSetDigestLength(VppDocument* doc, int64_t length) {
  if (!doc) return VPP_MISSING;
  doc->digestLength = length;
  return VPP_OK;
}

// The output handle is used with the input stream's methods, so both handles must be of the same
// kind. Empty data succeeds before the handle is even looked at, and a short write counts as a
// failure.
int64_t vpp_writeOut(VppDocument* doc, const void* buffer, int64_t length) {
  if (length == 0) return VPP_OK;
  const VppIoMethods* m = doc->mainStream.methods;
  if (!m || !m->write || !doc->outputHandle) return VPP_UNUSABLE;
  int64_t written = m->write(doc->outputHandle, buffer, length);
  if (written != length) {
    PLOG(LL_CRIT, "wrote " + std::to_string(written) + " of " + std::to_string(length) + " bytes");
    return VPP_FAIL;
  }
  return VPP_OK;
}

int64_t vpp_hashText(VppDocument* doc, const std::string& text) {
  // The update's texts keep the bytes they were read with, so the writer and
  // the later check hash the same bytes.
  if (!text.empty()) doc->ctx->digestAdd(doc->digest, text.data(), static_cast<int64_t>(text.size()));
  return VPP_OK;
}

int64_t vpp_writeText(VppDocument* doc, const std::string& text, int64_t flag) {
  if (!flag) return VPP_OK;
  return vpp_writeOut(doc, text.data(), static_cast<int64_t>(text.size()));
}

// Reads on from the main stream's current position, so the caller has to seek first. VPPHash
// copies and hashes the whole input with it; VPPParseVLD only hashes, once for the part before the
// digest and once for the part after. A short read fails, and a count of zero does nothing.
int64_t vpp_writeInToOut(VppDocument* doc, int64_t count, bool hashOnly) {
  VppStream* s = &doc->mainStream;
  while (count > 0) {
    const int64_t chunk = std::min<int64_t>(count, kVppBufferSize);
    const int64_t got = s->methods->read(s->handle, doc->buffer.data(), chunk);
    if (got != chunk) {
      PLOG(LL_WARN, "should have read " + std::to_string(chunk) + " bytes, but only read " +
                        std::to_string(got < 0 ? 0 : got) + " bytes instead");
      return VPP_FAIL;
    }
    doc->ctx->digestAdd(doc->digest, doc->buffer.data(), got);
    if (!hashOnly) {
      int64_t result = vpp_writeOut(doc, doc->buffer.data(), got);
      if (result) return result;
    }
    count -= got;
  }
  return VPP_OK;
}

// Writes the copied input and the update up to the opening parenthesis of /Contents, then stops
// writing. What follows the digest is hashed at once but kept in updateMiddle, xrefRows and
// updateTail, because the digest can only be made once the hash is known. VPPWriteVLD then writes
// the digest and the kept parts. The digest's length must be set and the document parsed
// beforehand.
int64_t VPPHash(VppDocument* doc) {
  PLOG(LL_FLOW, "start");
  if (!doc || !doc->ctx) return VPP_MISSING;
  if (!doc->parsed) return VPP_FAIL;
  if (doc->hasSignedBill) return 78;
  if (doc->digestLength <= 0) {
    PLOG(LL_CRIT, "Vantelle Digest Length must be set before the document can be hashed");
    return VPP_FAIL;
  }
  if (!doc->outputHandle) return VPP_MISSING;
  // The update keeps the form of cross-reference section the document already uses. The dictionary
  // is taken by reference, so the changes below stay in the document.
  const bool streamForm = doc->usesXrefStream != 0;
  VppDict& dict = streamForm ? doc->xrefStreamDict : doc->trailer;
  // An encrypted document's strings are ciphered with keys tied to its /ID;
  // an update written in the clear would break it.
  if (doc->trailer.count("Encrypt") || doc->xrefStreamDict.count("Encrypt")) {
    PLOG(LL_WARN, "encrypted documents cannot be signed");
    return VPP_FAIL;
  }
  doc->stream = &doc->mainStream;
  const int64_t inputSize = doc->mainStream.size;

  // Everything that can fail without writing is settled before the copy.
  int64_t randomError = 0;
  const std::string freshId = GenerateRandomHEX(128, &randomError);
  std::string secondId = GenerateRandomHEX(128, &randomError);
  if (randomError || freshId.size() != 32 || secondId.size() != 32) {
    PLOG(LL_CRIT, "no random value for the document id: " + std::to_string(randomError));
    return VPP_FAIL;
  }
  // The first /ID element identifies the document across its updates and is kept when it can be
  // read; the second one is new for each update.
  std::string firstId = dict.count("ID") ? firstIdElement(dict["ID"]) : "";
  if (firstId.empty()) firstId = "<" + freshId + ">";

  int64_t sigFlags = doc->sigFlags;
  bool sigFlagsSet = doc->sigFlagsAlreadySet != 0;
  // A negative value marks flags that were not a direct number, so the referenced object is read
  // now. Bit value 2 decides whether the catalog must be rewritten at all.
  if (doc->hasSigFlags && sigFlags < 0) {
    sigFlags = resolveSigFlags(doc, doc->acroForm.count("SigFlags") ? doc->acroForm["SigFlags"] : "");
    sigFlagsSet = (sigFlags & 2) != 0;
  }
  // Setting the flag means writing a new catalog, which needs an object number of at least 1.
  if (!sigFlagsSet && doc->rootNumber < 1) {
    PLOG(LL_CRIT, "the document names no catalog");
    return VPP_FAIL;
  }

  // Writing starts here; a failure from now on leaves an incomplete output file behind.
  vpp_seek(doc, 0);
  int64_t result = vpp_writeInToOut(doc, inputSize, false);
  if (result) {
    PLOG(LL_CRIT, "failed to parse header error: " + std::to_string(result));
    return result;
  }

  std::string text = "\n";
  std::vector<UpdateEntry> entries;
  // File offset of the next byte to be added. It holds only while the text contains the whole
  // update so far: with an input of 1000 bytes and just the leading newline, the first object
  // starts at 1001. Each entry must therefore be recorded before its object is appended.
  auto here = [&] { return inputSize + static_cast<int64_t>(text.size()); };

  if (!sigFlagsSet) {
    VppDict catalog = doc->catalog;
    if (!doc->hasAcroForm) {
      // /Fields holds references to field objects; an empty array is the form
      // with no fields yet.
      catalog["AcroForm"] = "<</Fields []/SigFlags 2>>";
    } else {
      VppDict acroForm = doc->acroForm;
      // Other flag bits are kept: 1 becomes 3, and an unusable negative value becomes 2.
      acroForm["SigFlags"] = std::to_string(doc->hasSigFlags ? (std::max<int64_t>(sigFlags, 0) | 2) : 2);
      // A form that is an object of its own is rewritten under the next generation, so "5 0 obj"
      // is followed by "5 1 obj" and the catalog must refer to "5 1 R". A form held directly in
      // the catalog is written back inside it.
      if (doc->acroFormNumber >= 1) {
        const int64_t generation = doc->acroFormGeneration + 1;
        entries.push_back({doc->acroFormNumber, generation, here()});
        text += std::to_string(doc->acroFormNumber) + " " + std::to_string(generation) + " obj\n<<" +
                dictLines(acroForm) + ">>\nendobj\n\n";
        catalog["AcroForm"] = ref(doc->acroFormNumber, generation);
      } else {
        catalog["AcroForm"] = "<<" + dictLines(acroForm) + ">>";
      }
    }
    const int64_t generation = doc->rootGeneration + 1;
    entries.push_back({doc->rootNumber, generation, here()});
    text += std::to_string(doc->rootNumber) + " " + std::to_string(generation) + " obj\n<<" + dictLines(catalog) +
            ">>\nendobj\n\n";
    // The catalog's generation has changed too, so the new trailer must name it; the old reference
    // would lead to the catalog without the flag.
    dict["Root"] = ref(doc->rootNumber, generation);
  }

  // Takes the first number free by both counts, since /Size may be lower than the objects really
  // found. With a /Size of 10 and a highest object of 12, the new object is 13 and /Size becomes
  // 14.
  const int64_t signedBill = doc->trailerSize >= doc->maxObject + 1 ? doc->trailerSize : doc->maxObject + 1;
  doc->trailerSize = signedBill + 1;
  dict["Size"] = std::to_string(doc->trailerSize);
  dict["Vantelle"] = ref(signedBill, 0);

  entries.push_back({signedBill, 0, here()});
  // The text ends right at the opening parenthesis, so the digest can follow with no byte in
  // between. That parenthesis is hashed; the digest isn't.
  text += std::to_string(signedBill) + " 0 obj\n<</Type /Vantelle\n/Contents (";
  vpp_hashText(doc, text);
  result = vpp_writeText(doc, text, 1);
  if (result) return result;
  // Must be taken before the text is replaced below. With an input of 1000 bytes, 200 bytes of
  // text and a digest of 5000, the closing parenthesis is at 6200.
  const int64_t afterDigest = here() + doc->digestLength;

  text = ")\n>>\nendobj\n\n";
  // The closing text is 13 bytes long, so in the same example the cross-reference section starts
  // at 6213. The size has to be read before the section itself is appended.
  const int64_t sectionOffset = afterDigest + static_cast<int64_t>(text.size());
  // Links back to the document's last section, through which objects not rewritten here are still
  // found.
  dict["Prev"] = std::to_string(doc->startxrefOffset);
  dict["ID"] = "[ " + firstId + " <" + secondId + "> ]";
  doc->updateTail.clear();
  doc->xrefRows.clear();
  doc->xrefRowsLength = 0;

  if (!streamForm) {
    text += "xref\n0 1 \n0000000000 65535 f \n";
    for (const UpdateEntry& e : entries)
      text += std::to_string(e.number) + " 1 \n" + classicEntry(e.offset, e.generation);
    text += "trailer\n<<" + dictLines(dict) + ">>\nstartxref\n" + std::to_string(sectionOffset) + "\n%%EOF\n";
    vpp_hashText(doc, text);
    doc->updateMiddle = text;
  } else {
    // The cross-reference stream is itself an object, so it takes the next number and needs a row
    // of its own.
    const int64_t stream = doc->trailerSize;
    doc->trailerSize = stream + 1;
    entries.push_back({stream, 0, sectionOffset});
    // Type and generation fields of at least one byte: a width of 0 would
    // give every row the default and no rewritten generation could be named.
    int64_t maxGeneration = 0;
    for (const UpdateEntry& e : entries) maxGeneration = std::max(maxGeneration, e.generation);
    const int64_t w0 = std::max<int64_t>(1, doc->xrefWidths[0]);
    // The section stands behind all other objects of the update, so a field that fits its offset
    // fits every row.
    const int64_t w1 = std::max(vpp_offsetWidth(inputSize, doc->digestLength), bytesFor(sectionOffset));
    const int64_t w2 = std::max<int64_t>({1, doc->xrefWidths[2], bytesFor(maxGeneration)});
    const int64_t rowSize = w0 + w1 + w2;
    try {
      // With widths 1, 3 and 1 a row takes 5 bytes, so four entries need 20.
      doc->xrefRows.assign(static_cast<size_t>(rowSize * static_cast<int64_t>(entries.size())), 0);
    } catch (const std::bad_alloc&) {
      return VPP_NOMEM;
    }
    std::string index = "[";
    uint8_t* row = doc->xrefRows.data();
    for (const UpdateEntry& e : entries) {
      // Type 1 is an object in use that stands directly in the file, which is true of every object
      // in this update.
      vpp_putBigEndian(1, row, w0);
      vpp_putBigEndian(static_cast<uint64_t>(e.offset), row + w0, w1);
      vpp_putBigEndian(static_cast<uint64_t>(e.generation), row + w0 + w1, w2);
      row += rowSize;
      index += std::to_string(e.number) + " 1 ";
    }
    index += "]";
    doc->xrefRowsLength = static_cast<int64_t>(doc->xrefRows.size());
    // The stream took one more number after /Size was first set.
    dict["Size"] = std::to_string(doc->trailerSize);
    dict["Index"] = index;
    dict["W"] = "[" + std::to_string(w0) + " " + std::to_string(w1) + " " + std::to_string(w2) + "]";
    dict["Length"] = std::to_string(doc->xrefRowsLength);
    // The dictionary comes from the document's earlier stream, whose data may have been
    // compressed. These rows are stored as they are, so a leftover filter would make them
    // unreadable.
    dict.erase("Filter");
    dict.erase("DecodeParms");
    text += std::to_string(stream) + " 0 obj\n<<" + dictLines(dict) + ">>\nstream\n";
    // Text, rows and tail are hashed in the order in which VPPWriteVLD writes them; the two orders
    // must stay the same or the later check gets another hash.
    vpp_hashText(doc, text);
    doc->updateMiddle = text;
    doc->ctx->digestAdd(doc->digest, doc->xrefRows.data(), doc->xrefRowsLength);
    doc->updateTail = "\nendstream\nendobj\nstartxref\n" + std::to_string(sectionOffset) + "\n%%EOF\n";
    vpp_hashText(doc, doc->updateTail);
  }

  doc->documentHash = doc->ctx->digestFinish(doc->digest);
  doc->digest = 0;  // finished: the handle is gone
  if (doc->documentHash.empty()) {
    PLOG(LL_CRIT, "the document hash could not be computed");
    return VPP_FAIL;
  }
  doc->hashed = 1;
  return VPP_OK;
}

// For a document that already held a signed bill the hash comes from VPPParseVLD, otherwise from
// VPPHash. Before that step has succeeded the result is empty and the status is set to VPP_FAIL.
std::string VPPGetDocumentHash(VppDocument* doc) {
  if (!doc) return "";
  const uint8_t done = doc->hasSignedBill ? doc->digestRead : doc->hashed;
  if (!done) {
    doc->status = VPP_FAIL;
    return "";
  }
  return doc->documentHash;
}

// Completes the output after VPPHash by filling the gap behind the opening parenthesis. The length
// is checked first, since the offsets already hashed depend on it; a digest one byte longer would
// shift the whole cross-reference section.
int64_t VPPWriteVLD(VppDocument* doc, const std::string& digest) {
  PLOG(LL_FLOW, "start");
  if (!doc) return VPP_MISSING;
  if (static_cast<int64_t>(digest.size()) != doc->digestLength) {
    PLOG(LL_CRIT, "Vantelle Digest length of " + std::to_string(digest.size()) +
                      " differs from previously provided length of " + std::to_string(doc->digestLength));
    return VPP_UNUSABLE;
  }
  if (!doc->hashed) return VPP_FAIL;
  int64_t result = vpp_writeText(doc, digest, 1);
  if (!result) result = vpp_writeText(doc, doc->updateMiddle, 1);
  if (!result && doc->xrefRowsLength > 0) result = vpp_writeOut(doc, doc->xrefRows.data(), doc->xrefRowsLength);
  if (!result) result = vpp_writeText(doc, doc->updateTail, 1);
  return result;
}

// Returns 20 for no signed bill, 21 for a malformed one and 23 when digest and hash could both be
// obtained. It doesn't compare the two; callers fetch them with VPPGetDigest and
// VPPGetDocumentHash. A read or hash failure also returns 20, with the cause in doc->status.
int64_t VPPParseVLD(VppDocument* doc) {
  if (!doc) return 20;
  if (!doc->parsed) {
    doc->status = VPP_FAIL;
    return 20;
  }
  PLOG(LL_FLOW, "start");
  doc->status = 0;
  int64_t verdict = 20;
  static const char* const words[] = {"no", "corrupt", "invalid", "valid"};
  auto finish = [&] {
    // The verdict indexes the words, so it must stay between 20 and 23.
    PLOG(LL_VERB, std::string("verification status: ") + words[verdict - 20] + " Vantelle document");
    return verdict;
  };
  if (!doc->hasSignedBill) return finish();
  const std::string type = doc->signedBillDict.count("Type") ? doc->signedBillDict["Type"] : "";
  if (!regexSearch(doc->ctx->typeRegex, type)) {
    PLOG(LL_VERB, "object type is not /Vantelle but [" + type + "]");
    verdict = 21;
    return finish();
  }
  const std::string contents = doc->signedBillDict.count("Contents") ? doc->signedBillDict["Contents"] : "";
  // Only a literal string whose bytes lie inside the file can be left out of
  // the hash the way the writer left it out; "()" carries no digest.
  if (contents.size() < 3 || contents.front() != '(' || contents.back() != ')' || doc->contentsOffset < 1 ||
      doc->contentsOffset + doc->contentsLength > doc->mainStream.size ||
      doc->contentsLength != static_cast<int64_t>(contents.size())) {
    verdict = 21;
    return finish();
  }
  doc->retrievedDigest = contents.substr(1, contents.size() - 2);
  doc->stream = &doc->mainStream;
  vpp_seek(doc, 0);
  // The prefix includes the opening parenthesis. With the string at offset 1000 and a length of
  // 5002, bytes 0 to 1000 are hashed, the digest fills 1001 to 6000, and the suffix starts at 6001
  // with the closing parenthesis.
  int64_t result = vpp_writeInToOut(doc, doc->contentsOffset + 1, true);
  if (result) {
    doc->status = result;
    PLOG(LL_CRIT, "failed to read digest prefix error: " + std::to_string(result));
    return finish();
  }
  const int64_t suffix = doc->contentsOffset + doc->contentsLength - 1;
  vpp_seek(doc, suffix);
  result = vpp_writeInToOut(doc, doc->mainStream.size - suffix, true);
  if (result) {
    doc->status = result;
    PLOG(LL_CRIT, "failed to read digest suffix error: " + std::to_string(result));
    return finish();
  }
  doc->documentHash = doc->ctx->digestFinish(doc->digest);
  doc->digest = 0;
  if (doc->documentHash.empty()) {
    doc->status = VPP_FAIL;
    return finish();
  }
  doc->digestRead = 1;
  verdict = 23;
  return finish();
}

std::string VPPGetDigest(VppDocument* doc) {
  if (!doc) return "";
  if (!doc->digestRead) {
    doc->status = VPP_FAIL;
    return "";
  }
  doc->status = 0;
  return doc->retrievedDigest;
}
