// The PDF reader under the signed-bill documents: context, byte source methods,
// tokenizer, cross-reference sections, object readers, predictors and dictionaries.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/strings.h"

// Result codes of the reader; 64 and 68 are its own (a missing argument, no
// memory), the others alias the shared codes.
inline constexpr int64_t VPP_OK = RC_OK;
inline constexpr int64_t VPP_MISSING = 64;
inline constexpr int64_t VPP_NOMEM = 68;
inline constexpr int64_t VPP_UNUSABLE = RC_INVALID;  // the context is not usable
inline constexpr int64_t VPP_FAIL = RC_FAILURE;      // anything else, every bound included

// Limits that keep a hostile document from costing more than a malformed one.
constexpr int64_t kVppBufferSize = 65536;            // data buffer; no token or value text is longer
constexpr int64_t kVppMaxDepth = 100;                // nested dictionaries and arrays
constexpr int64_t kVppMaxSections = 1000;            // cross-reference sections per document
constexpr int64_t kVppMaxObjects = 8388607;          // the format's own object-number limit
constexpr int64_t kVppMaxInflated = 256LL << 20;     // decoded bytes of one stream
constexpr int64_t kVppMaxRow = 1LL << 20;            // bytes of one predictor row
constexpr int64_t kVppEntriesPerByte = 8;            // object-table entries per byte of the source

// Five methods over an opaque handle; write and tell may be empty.
struct VppIoMethods {
  int64_t (*seek)(int64_t handle, int64_t position) = nullptr;
  int64_t (*read)(int64_t handle, void* buffer, int64_t count) = nullptr;
  int64_t (*write)(int64_t handle, const void* buffer, int64_t count) = nullptr;
  int64_t (*size)(int64_t handle) = nullptr;
  int64_t (*tell)(int64_t handle) = nullptr;
};

struct VppStream {
  const VppIoMethods* methods = nullptr;
  int64_t handle = 0;
  int64_t size = 0;
};

struct VppContext {
  RegexPattern headerRegex;
  RegexPattern integerRegex;
  RegexPattern realRegex;
  RegexPattern startxrefRegex;
  RegexPattern xrefHeaderRegex;
  RegexPattern xrefEntryRegex;
  RegexPattern typeRegex;
  uint8_t ready = 0;
  const VppIoMethods* inputMethods = nullptr;
  VppIoMethods memoryMethods;
  int64_t (*digestStart)(int64_t) = nullptr;
  int64_t (*digestAdd)(int64_t digest, const void* buffer, int64_t length) = nullptr;
  std::string (*digestFinish)(int64_t digest) = nullptr;
};

// Handle of the memory backend: a window over bytes that someone else owns.
struct VppMemStream {
  const uint8_t* base = nullptr;
  int64_t size = 0;
  const uint8_t* cursor = nullptr;
};

struct VppXrefEntry {
  int64_t generation = 0;
  int64_t offset = 0;                 // below 1: absent
  std::shared_ptr<std::vector<uint8_t>> data;  // decoded stream data (its size is the length)
  uint8_t dataOwned = 0;
  int64_t streamObject = 0;
  int64_t streamIndex = 0;
  int64_t first = 0;
};

using VppDict = std::map<std::string, std::string>;

struct VppDocument {
  VppContext* ctx = nullptr;
  VppStream mainStream;
  VppStream* stream = nullptr;
  int64_t digest = 0;
  uint8_t open = 0;
  uint8_t parsed = 0;
  int64_t status = 0;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> streamData;
  int64_t kind = 0;
  std::string currentKey;
  int64_t sectionOffset = 0;
  uint8_t usesXrefStream = 0;
  int64_t xrefWidths[3] = {0, 0, 0};
  uint8_t inPrevSection = 0;
  int64_t startxrefOffset = 0;
  int64_t trailerOffset = 0;
  std::unordered_map<std::string, VppXrefEntry> objects;
  int64_t maxObject = 0;

  // Dictionary parser.
  int64_t lastInteger = 0;
  int64_t lastIntegerPos = 0;
  int64_t followRefs = 0;
  int64_t trailerSize = 0;
  int64_t sigFlags = 0;
  VppDict trailer;
  int64_t rootNumber = 0, rootGeneration = 0;
  VppDict xrefStreamDict;
  VppDict catalog;
  int64_t acroFormNumber = 0, acroFormGeneration = 0;
  VppDict acroForm;
  int64_t signedBillNumber = 0, signedBillGeneration = 0;
  VppDict signedBillDict;
  int64_t contentsOffset = 0, contentsLength = 0;
  int64_t hasAcroForm = 0, hasSigFlags = 0, hasSignedBill = 0;
  int64_t sigFlagsAlreadySet = 0;

  // Bounds: nesting depth now, sections read and the offsets they came from.
  int64_t depth = 0;
  int64_t sectionsRead = 0;
  std::set<int64_t> sectionOffsetsSeen;

  // Hashing and the incremental update.
  int64_t digestLength = 0;
  int64_t outputHandle = 0;
  uint8_t hashed = 0;
  uint8_t digestRead = 0;
  std::string updateMiddle;
  std::vector<uint8_t> xrefRows;
  int64_t xrefRowsLength = 0;
  std::string updateTail;
  std::string documentHash;
  std::string retrievedDigest;
};

struct Identity;

// The signed-bill document record; its operations belong to the signed-bill module.
struct VLDocument {
  VppContext* context = nullptr;
  std::unique_ptr<VppDocument> document;
  const Identity* senderIdentity = nullptr;
  std::string providerUrl;
  std::string recipient;
  int64_t parserError = 0;
  std::string documentHash;
  std::string key;
  std::string cipher;
  std::string iv;
  std::string digestText;
  std::string digestHashcode;
  std::map<std::string, std::string> digestValues;
  uint8_t digestParsed = 0;
};

// ---- context and input/output methods ----
[[nodiscard]] int64_t VPPInit(VppContext* ctx);
int64_t vpp_freeRegexes(VppContext* ctx);
[[nodiscard]] int64_t VPPInitDoc(VppDocument* doc, VppContext* ctx, int64_t handle);
[[nodiscard]] int64_t vpp_open(VppDocument* doc);
int64_t VPPFreeDoc(VLDocument* record);
int64_t vpp_freeDocTables(VppDocument* doc);
int64_t vpp_setMemoryMethods(VppIoMethods* table);
VppMemStream* vpp_memOpen(const void* base, int64_t size);
int64_t vpp_memClose(VppMemStream* rec);
int64_t vpp_memSeek(int64_t rec, int64_t position);
int64_t vpp_memRead(int64_t rec, void* buffer, int64_t count);
int64_t vpp_memWrite(int64_t rec, const void* buffer, int64_t count);
int64_t vpp_memSize(int64_t rec);
int64_t vpp_memTell(int64_t rec);
int64_t vpp_digestStart(int64_t request);
int64_t vpp_digestAdd(int64_t digest, const void* buffer, int64_t length);
std::string vpp_digestFinish(int64_t digest);
int64_t vpp_textByteLength(const void* block, int64_t capacity);

// ---- file methods: a buffered file, handle from vpp_fileOpen ----
// The file handle wraps a descriptor and a read buffer, so that the tokenizer's
// byte reads and steps back cost no system call.
int64_t vpp_fileOpen(const std::string& path, bool forWriting = false);
int64_t vpp_fileClose(int64_t file);
int64_t vpp_fileSeek(int64_t file, int64_t position);
int64_t vpp_fileRead(int64_t file, void* buffer, int64_t count);
int64_t vpp_fileWrite(int64_t file, const void* buffer, int64_t count);
int64_t vpp_fileSize(int64_t file);
int64_t vpp_fileTell(int64_t file);
// The global table of the file methods, filled on first call.
int64_t vpp_useFileMethods();
const VppIoMethods* vpp_fileMethods();

// ---- tokenizer ----
int64_t vpp_seek(VppDocument* doc, int64_t position);
int64_t vpp_tell(VppDocument* doc);
bool vpp_atEnd(VppDocument* doc);
int64_t vpp_readByte(VppDocument* doc);
int64_t vpp_peekByte(VppDocument* doc);
void vpp_stepBack(VppDocument* doc);
std::string vpp_readAt(VppDocument* doc, int64_t count, bool doSeek, int64_t position);
std::string vpp_readKeyword(VppDocument* doc);
int64_t vpp_skipWhite(VppDocument* doc);
bool vpp_isDelimiter(int64_t c);
bool vpp_isHexDigit(int64_t c);
bool vpp_isDigit(int64_t c);
bool vpp_isLineEnd(int64_t c);
std::string vpp_readLine(VppDocument* doc);
int64_t vpp_readNextInt(VppDocument* doc);
std::string vpp_hexDump(const void* address, int64_t length, const std::string& separator);
uint64_t vpp_readBigEndian(const void* address, int64_t width);

// ---- cross-reference sections ----
[[nodiscard]] int64_t vpp_Parsetail(VppDocument* doc);
[[nodiscard]] int64_t vpp_ParseXrefTable(VppDocument* doc);
[[nodiscard]] int64_t vpp_Parsetrailer(VppDocument* doc);
[[nodiscard]] int64_t vpp_ParseXrefDict(VppDocument* doc);
[[nodiscard]] int64_t vpp_ParseXrefStream(VppDocument* doc, const std::vector<uint8_t>* data,
                                          const std::string& indexText);
// The table entry of a key, or an all-zero entry when there is none.
VppXrefEntry vpp_lookup(const VppDocument* doc, const std::string& key);

// ---- objects ----
[[nodiscard]] int64_t vpp_parseReference(VppDocument* doc, const std::string& name, int64_t number,
                                         int64_t generation, bool mandatory);
[[nodiscard]] int64_t vpp_parseUncompressedReference(VppDocument* doc, const std::string& name, int64_t number,
                                                     int64_t generation, bool mandatory);
std::string vpp_parseString(VppDocument* doc);
int64_t vpp_checkStringEnd(VppDocument* doc, int64_t depth);
std::string vpp_hexToText(const std::string& digits);
std::string vpp_parseDictName(VppDocument* doc);
[[nodiscard]] int64_t vpp_parseArray(VppDocument* doc, const std::string& name);
[[nodiscard]] int64_t vpp_parseStream(VppDocument* doc, int64_t length);

// ---- predictors ----
std::optional<std::vector<uint8_t>> vpp_decodePredictor(int64_t predictor, int64_t colors, int64_t bitsPerComponent,
                                                        int64_t columns, const uint8_t* data, int64_t length,
                                                        int64_t* outLength, int64_t* error);

// ---- dictionaries ----
[[nodiscard]] int64_t vpp_parseDictionary(VppDocument* doc, const std::string& name);
[[nodiscard]] int64_t vpp_parseDictValue(VppDocument* doc, const std::string& key);
[[nodiscard]] int64_t vpp_parseDirObject(VppDocument* doc, const std::string& name);
int64_t vpp_textToNumber(const std::string& text, int64_t base);

// ---- hashing and the incremental update ----
int64_t VPPSetDigestLength(VppDocument* doc, int64_t length);
[[nodiscard]] int64_t VPPHash(VppDocument* doc);
std::string VPPGetDocumentHash(VppDocument* doc);
[[nodiscard]] int64_t VPPWriteVLD(VppDocument* doc, const std::string& digest);
int64_t VPPParseVLD(VppDocument* doc);
std::string VPPGetDigest(VppDocument* doc);
[[nodiscard]] int64_t vpp_writeInToOut(VppDocument* doc, int64_t count, bool hashOnly);
int64_t vpp_hashText(VppDocument* doc, const std::string& text);
[[nodiscard]] int64_t vpp_writeText(VppDocument* doc, const std::string& text, int64_t flag);
[[nodiscard]] int64_t vpp_writeOut(VppDocument* doc, const void* buffer, int64_t length);
void vpp_putBigEndian(uint64_t value, uint8_t* destination, int64_t count);
// W1 of the update's cross-reference stream for an input of `inputSize` bytes.
int64_t vpp_offsetWidth(int64_t inputSize, int64_t digestLength);
