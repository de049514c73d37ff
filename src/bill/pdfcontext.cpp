// PDF reader context and document life, the memory backend and the default digests.
#include <cstring>
#include <new>

#include "bill/pdflog.h"
#include "bill/pdfparser.h"

namespace {

// One row per expression. The pointer to member says which context field receives the compiled
// pattern, so VPPInit can fill them in a loop; a new expression needs a field and a row.
struct ExpressionSpec {
  RegexPattern VppContext::*field;
  const char* pattern;
  int64_t flags;
  const char* message;
};

// PDF bytes are not UTF-8, so every expression runs in byte mode.
const ExpressionSpec kExpressions[] = {
    {&VppContext::headerRegex, "^%[PF]DF-[0-9]+\\.[0-9]+\\s+", RX_DOTALL, "failed to create header regex: "},
    {&VppContext::integerRegex, "[0-9]+", RX_NONE, "failed to create integer regex: "},
    {&VppContext::realRegex, "[0-9]+\\.[0-9]+", RX_NONE, "failed to create float regex: "},
    {&VppContext::startxrefRegex, "\\s+startxref\\s+[0-9]+\\s+%%EOF\\s*$", RX_DOTALL, "failed to create xref regex: "},
    {&VppContext::xrefHeaderRegex, "xref\\s+[0-9]+\\s+[0-9]+\\s+", RX_DOTALL, "failed to create xref index regex: "},
    {&VppContext::xrefEntryRegex, "[0-9]{10} [0-9]{5} [nf]\\s+", RX_DOTALL | RX_ANYCRLF,
     "failed to create xref entry regex: "},
    {&VppContext::typeRegex, "\\s*/Vantelle\\s*", RX_DOTALL | RX_ANYCRLF, "failed to create Vantelle Type regex: "},
};

// Turns a handle back into its record. A null record, a null base or a size below 1 gives null,
// which the memory methods answer with 0.
VppMemStream* memOf(int64_t rec) {
  auto* m = reinterpret_cast<VppMemStream*>(rec);
  if (!m || !m->base || m->size <= 0) return nullptr;
  return m;
}

}  // namespace

// Accepts digits alone, without sign or blanks, and leaves *value untouched on failure. The limit
// is tested before multiplying: with v = 922337203685477580 a further 7 just reaches INT64_MAX,
// while an 8 is refused.
bool vppDecimal(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (unsigned char c : text) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// The caller must have set the input methods first; write and tell are not required. Digest
// functions the caller has set are kept and just the gaps are filled. ready is set last, because
// VPPInitDoc refuses a context without it.
int64_t VPPInit(VppContext* ctx) {
  if (!ctx) return VPP_MISSING;
  const VppIoMethods* m = ctx->inputMethods;
  if (!m || !m->seek || !m->read || !m->size) {
    PLOG(LL_CRIT, "One or more I/O methods aren't set");
    vpp_freeRegexes(ctx);
    return VPP_UNUSABLE;
  }
  vpp_setMemoryMethods(&ctx->memoryMethods);
  if (!ctx->digestStart) ctx->digestStart = vpp_digestStart;
  if (!ctx->digestAdd) ctx->digestAdd = vpp_digestAdd;
  if (!ctx->digestFinish) ctx->digestFinish = vpp_digestFinish;
  for (const ExpressionSpec& e : kExpressions) {
    std::string error;
    RegexPattern p = compileRegex(e.pattern, e.flags, &error);
    if (!p.valid()) {
      PLOG(LL_CRIT, std::string(e.message) + error);
      vpp_freeRegexes(ctx);
      return VPP_FAIL;
    }
    ctx->*(e.field) = std::move(p);
  }
  ctx->ready = 1;
  return VPP_OK;
}

// Resets the whole context, not just the expressions: input methods and digest functions go too.
// After a failed VPPInit they have to be set again before another try.
int64_t vpp_freeRegexes(VppContext* ctx) {
  if (ctx) *ctx = VppContext{};
  return VPP_OK;
}

// Prepares the buffer, the digest and the main stream, then parses through vpp_open. If buffer or
// digest fail, the document is reset here; if parsing fails, it stays filled and the caller still
// has to free it.
int64_t VPPInitDoc(VppDocument* doc, VppContext* ctx, int64_t handle) {
  if (!doc || !ctx || !ctx->ready) return VPP_FAIL;
  doc->ctx = ctx;
  doc->mainStream = VppStream{ctx->inputMethods, handle, 0};
  doc->stream = &doc->mainStream;
  try {
    doc->buffer.assign(kVppBufferSize, 0);
  } catch (const std::bad_alloc&) {
    PLOG(LL_CRIT, "failed to allocate memory for the data buffer");
    vpp_freeDocTables(doc);
    return VPP_NOMEM;
  }
  doc->digest = ctx->digestStart(-1);
  if (!doc->digest) {
    PLOG(LL_CRIT, "failed to start digest object");
    vpp_freeDocTables(doc);
    return VPP_FAIL;
  }
  // -1 stands until vpp_parseDictValue stores a real value. Kind 9 is the neutral state of the
  // dictionary parser, in which no values are recorded.
  doc->sigFlags = -1;
  doc->kind = 9;
  doc->mainStream.size = ctx->inputMethods->size(handle);
  // Has to be set before vpp_open, which refuses a document that is not open.
  doc->open = 1;
  return vpp_open(doc);
}

int64_t vpp_open(VppDocument* doc) {
  if (!doc || !doc->open) return VPP_FAIL;
  PLOG(LL_FLOW, "start");
  int64_t result = vpp_Parsetail(doc);
  if (result)
    PLOG(LL_CRIT, "failed to parse trailer error: " + std::to_string(result));
  else
    doc->parsed = 1;
  return result;
}

// May be called on a null, empty or already freed record, since the record is reset to its initial
// state.
int64_t VPPFreeDoc(VLDocument* record) {
  if (!record) return VPP_OK;
  if (record->document) {
    vpp_freeDocTables(record->document.get());
    record->document.reset();
  }
  *record = VLDocument{};
  return VPP_OK;
}

// Needs the document's context to be still intact, because digestFinish is reached through it.
int64_t vpp_freeDocTables(VppDocument* doc) {
  if (!doc) return VPP_OK;
  // A digest still running belongs to this document: finish it so that its
  // handle is released (the hasher finishes it itself when it ran).
  if (doc->digest && doc->ctx && doc->ctx->digestFinish) (void)doc->ctx->digestFinish(doc->digest);
  *doc = VppDocument{};
  return VPP_OK;
}

// A table whose seek is set counts as filled and is left alone, so repeated initialisation changes
// nothing.
int64_t vpp_setMemoryMethods(VppIoMethods* table) {
  if (!table || table->seek) return VPP_OK;
  table->seek = vpp_memSeek;
  table->read = vpp_memRead;
  table->write = vpp_memWrite;
  table->size = vpp_memSize;
  table->tell = vpp_memTell;
  return VPP_OK;
}

// The record refers to the caller's bytes without copying them, so they must outlive it. Null is
// returned for a missing or empty region and when memory runs out.
VppMemStream* vpp_memOpen(const void* base, int64_t size) {
  if (!base || size <= 0) return nullptr;
  auto* rec = new (std::nothrow) VppMemStream;
  if (!rec) return nullptr;
  rec->base = static_cast<const uint8_t*>(base);
  rec->size = size;
  rec->cursor = rec->base;
  return rec;
}

// Frees the record alone; the region stays with its opener.
int64_t vpp_memClose(VppMemStream* rec) {
  if (!rec) return VPP_OK;
  *rec = VppMemStream{};
  delete rec;
  return VPP_OK;
}

int64_t vpp_memSeek(int64_t rec, int64_t position) {
  VppMemStream* m = memOf(rec);
  if (!m) return 0;
  // Clamp into [0, size]: a position at the end reads nothing, so the last
  // byte is never delivered twice.
  if (position < 0) position = 0;
  if (position > m->size) position = m->size;
  m->cursor = m->base + position;
  return 0;
}

// Delivers what is left at most: with size 10 and the cursor at 8, a request for 5 returns 2, and
// the next one returns 0.
int64_t vpp_memRead(int64_t rec, void* buffer, int64_t count) {
  VppMemStream* m = memOf(rec);
  if (!m || !buffer || count <= 0) return 0;
  int64_t left = m->base + m->size - m->cursor;
  if (count > left) count = left;
  if (count <= 0) return 0;
  std::memcpy(buffer, m->cursor, static_cast<size_t>(count));
  m->cursor += count;
  return count;
}

// Overwrites in place and cannot grow the region; a result smaller than count means the end was
// reached.
int64_t vpp_memWrite(int64_t rec, const void* buffer, int64_t count) {
  VppMemStream* m = memOf(rec);
  if (!m || !buffer || count <= 0) return 0;
  int64_t left = m->base + m->size - m->cursor;
  if (count > left) count = left;
  if (count <= 0) return 0;
  // The region belongs to the opener, who handed it in writable when it writes.
  std::memcpy(const_cast<uint8_t*>(m->cursor), buffer, static_cast<size_t>(count));
  m->cursor += count;
  return count;
}

int64_t vpp_memSize(int64_t rec) {
  VppMemStream* m = memOf(rec);
  return m ? m->size : 0;
}

int64_t vpp_memTell(int64_t rec) {
  VppMemStream* m = memOf(rec);
  return m ? m->cursor - m->base : 0;
}

// Length up to the first zero byte, or the full capacity if there is none: "ab" followed by a zero
// in a block of 8 gives 2.
int64_t vpp_textByteLength(const void* block, int64_t capacity) {
  if (!block || capacity <= 0) return 0;
  const void* zero = std::memchr(block, 0, static_cast<size_t>(capacity));
  return zero ? static_cast<const uint8_t*>(zero) - static_cast<const uint8_t*>(block) : capacity;
}
