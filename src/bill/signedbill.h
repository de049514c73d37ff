// The signed-bill document: composing the digest that an update carries,
// reading it back and checking it with the document key, and the parser
// set-up the SDK hands in.
#pragma once
#include <cstdint>
#include <string>

#include "bill/pdfparser.h"
#include "core/json.h"

// The SDK's parser set-up: the reader context with SHA-256 digest callbacks
// over the table of input/output methods.
struct PdfContext {
  VppContext* parser = nullptr;
  uint8_t initialised = 0;
  const VppIoMethods* methods = nullptr;
};

int64_t initPdfContext(PdfContext* context);
void freePdfContext(PdfContext* context);
int64_t pdfHashInit(int64_t context);
std::string pdfHashFinish(int64_t handle);

// Check codes of a parsed or verified document.
inline constexpr int64_t VL_NO = 20;
inline constexpr int64_t VL_CORRUPT = 21;
inline constexpr int64_t VL_INVALID = 22;
inline constexpr int64_t VL_VALID = 23;

[[nodiscard]] int64_t VLInitDoc(VLDocument* doc, PdfContext* context, int64_t input);
[[nodiscard]] int64_t VLCreateDoc(VLDocument* doc, int64_t output);
int64_t VLParseDoc(VLDocument* doc);
int64_t VLVerifyDoc(VLDocument* doc, const std::string& key);
std::string VLGetDigestValue(const VLDocument* doc, const std::string& name);
std::string VLGetDigestHashcode(const VLDocument* doc);
std::string VLCheckCodeText(int64_t code);
std::string VLOutputFileName(const std::string& path);

std::string EncryptUtf8String(const std::string& algorithm, const std::string& text, const std::string& keyHex,
                              int64_t* error, const std::string& ivHex);
std::string Base64EncodeString(const std::string& bytes);
// The stored form of a digest: the JSON text's UTF-8 bytes, one zero byte
// added to an odd count, in Base64.
std::string encodeDigest(const Json& digest);

int64_t isVantelleDoc(const VLDocument* doc);
void setDocRecipient(VLDocument* doc, const std::string& recipient);
void setDocSenderIdentity(VLDocument* doc, const Identity* identity);
void setDocProviderUrl(VLDocument* doc, const std::string& url);
// The low byte, sign-extended, of the parsed document's status.
int64_t getDocVerifyStatus(const VLDocument* doc);
// Stores the table in the context and in its parser record when there is one.
void setDocIoMethods(PdfContext* context, const VppIoMethods* methods);
bool jsonGetBoolean(const Json* object, const std::string& key, bool defaultValue);
std::string vantelleStatusText(int64_t code);
