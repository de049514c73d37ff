// PDF tokenizer: bytes, keywords, lines and integers from the document's current source.
#include <cstring>

#include "bill/pdflog.h"
#include "bill/pdfparser.h"

namespace {

// Zero counts as white space here, so it must stay distinct from the -1 that marks the end.
bool isWhite(int64_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
// What may directly follow a number. Any other non-digit, a tab or ']' included, makes
// vpp_readNextInt fail.
bool isIntegerEnd(int64_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '<' || c == 0 || c == -1; }

}  // namespace

int64_t vpp_seek(VppDocument* doc, int64_t position) {
  VppStream* s = doc->stream;
  return s->methods->seek(s->handle, position);
}

int64_t vpp_tell(VppDocument* doc) {
  VppStream* s = doc->stream;
  return s->methods->tell ? s->methods->tell(s->handle) : 0;
}

bool vpp_atEnd(VppDocument* doc) { return vpp_tell(doc) >= doc->stream->size; }

// Returns 0 to 255, or -1 when no byte could be read. The byte passes through the start of
// doc->buffer, so anything left there by an earlier read is overwritten.
int64_t vpp_readByte(VppDocument* doc) {
  VppStream* s = doc->stream;
  if (s->methods->read(s->handle, doc->buffer.data(), 1) != 1) return -1;
  return doc->buffer[0];
}

void vpp_stepBack(VppDocument* doc) { vpp_seek(doc, vpp_tell(doc) - 1); }

int64_t vpp_peekByte(VppDocument* doc) {
  int64_t c = vpp_readByte(doc);
  // Nothing is stepped back at the end, since no byte was consumed and the last one would be
  // delivered again.
  if (c != -1) vpp_stepBack(doc);
  return c;
}

// Returns text, not binary data: the result stops at the first zero byte although the source has
// moved past all bytes read. Counts above the buffer size are cut to it, and a short read returns
// what arrived. It leaves doc->status alone.
std::string vpp_readAt(VppDocument* doc, int64_t count, bool doSeek, int64_t position) {
  if (doSeek) vpp_seek(doc, position);
  if (count <= 0) return "";
  if (count > kVppBufferSize) count = kVppBufferSize;
  VppStream* s = doc->stream;
  int64_t got = s->methods->read(s->handle, doc->buffer.data(), count);
  if (got <= 0) return "";
  const char* p = reinterpret_cast<const char*>(doc->buffer.data());
  return std::string(p, strnlen(p, static_cast<size_t>(got)));
}

int64_t vpp_skipWhite(VppDocument* doc) {
  int64_t c = vpp_readByte(doc);
  while (isWhite(c) || c == '%') {
    if (c == '%') {
      // The loop stops on the line end, which is white space itself, so the outer loop goes on and
      // also takes further comment lines.
      do c = vpp_readByte(doc);
      while (c != -1 && !vpp_isLineEnd(c));
    } else {
      c = vpp_readByte(doc);
    }
  }
  if (c != -1) vpp_stepBack(doc);
  return 0;
}

// Measures the token byte by byte, then rereads it in one piece from its start, which leaves the
// source on the delimiter. From "  obj<<" it returns "obj" and stays at the first '<'. If a
// delimiter comes first, the result is empty with status 0, so the caller has to consume that
// delimiter itself.
std::string vpp_readKeyword(VppDocument* doc) {
  vpp_skipWhite(doc);
  int64_t start = vpp_tell(doc);
  int64_t c;
  int64_t length = 0;
  while ((c = vpp_readByte(doc)) != -1 && !vpp_isDelimiter(c)) {
    // A token never outgrows the data buffer; a longer run is no keyword.
    if (++length > kVppBufferSize) {
      PLOG(LL_WARN, "token longer than " + std::to_string(kVppBufferSize) + " bytes at offset " +
                        std::to_string(start));
      doc->status = VPP_FAIL;
      return "";
    }
  }
  if (c != -1) vpp_stepBack(doc);
  int64_t end = vpp_tell(doc);
  // Success clears an earlier failure, so callers must check the status before reading the next
  // token.
  doc->status = 0;
  return vpp_readAt(doc, end - start, true, start);
}

bool vpp_isDelimiter(int64_t c) {
  switch (c) {
    case -1: case '\t': case '\n': case '\r': case ' ': case '<': case '>': case '[': case ']': case '/': case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

bool vpp_isHexDigit(int64_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool vpp_isDigit(int64_t c) { return c >= '0' && c <= '9'; }

bool vpp_isLineEnd(int64_t c) { return c == '\r' || c == '\n'; }

// The returned text includes its line-end byte. After "\r\n" only the "\r" is taken, and the next
// call returns "\n" alone. A last line without a line end counts as a failure.
std::string vpp_readLine(VppDocument* doc) {
  if (vpp_atEnd(doc)) {
    PLOG(LL_WARN, "End-of-File, expected line");
    doc->status = VPP_FAIL;
    return "";
  }
  int64_t start = vpp_tell(doc);
  int64_t c = vpp_readByte(doc);
  int64_t length = 1;
  while (!vpp_isLineEnd(c)) {
    // The source delivers no byte exactly at its end, so -1 is the end test.
    if (c == -1) {
      PLOG(LL_WARN, "Unexpected End-of-File, expected line");
      doc->status = VPP_FAIL;
      return "";
    }
    if (++length > kVppBufferSize) {
      PLOG(LL_WARN, "line longer than " + std::to_string(kVppBufferSize) + " bytes at offset " + std::to_string(start));
      doc->status = VPP_FAIL;
      return "";
    }
    c = vpp_readByte(doc);
  }
  doc->status = 0;
  int64_t end = vpp_tell(doc);
  return vpp_readAt(doc, end - start, true, start);
}

// Reads an unsigned decimal; a sign is rejected like any other non-digit. Failures return 0, so
// only doc->status tells them from a real 0. A bad token is still read on to its terminator, which
// stays unread.
int64_t vpp_readNextInt(VppDocument* doc) {
  vpp_skipWhite(doc);
  int64_t start = vpp_tell(doc);
  int64_t bad = -1, badPos = 0;
  int64_t value = 0, length = 0;
  bool overflow = false;
  int64_t c;
  while (!isIntegerEnd(c = vpp_readByte(doc))) {
    ++length;
    if (bad == -1 && !vpp_isDigit(c)) {
      bad = c;
      badPos = vpp_tell(doc);
    }
    if (bad == -1 && !overflow) {
      // Tests before multiplying, because signed overflow is undefined. At 922337203685477580 a
      // further 7 still fits and gives INT64_MAX, while an 8 sets the flag.
      if (value > (INT64_MAX - (c - '0')) / 10)
        overflow = true;
      else
        value = value * 10 + (c - '0');
    }
    if (length > kVppBufferSize) break;  // no integer is that long; stop reading it
  }
  if (c != -1) vpp_stepBack(doc);
  if (bad != -1) {
    PLOG(LL_WARN, "Expected an integer type, actual byte value='" + std::to_string(bad) +
                      "' at byte offset:" + std::to_string(badPos));
    doc->status = VPP_FAIL;
    return 0;
  }
  if (length == 0) {
    // A missing number must not pass as 0 (a subsection start or count).
    PLOG(LL_WARN, "Expected an integer but found none at byte offset:" + std::to_string(start));
    doc->status = VPP_FAIL;
    return 0;
  }
  if (overflow || length > kVppBufferSize) {
    PLOG(LL_WARN, "integer too large at byte offset:" + std::to_string(start));
    doc->status = VPP_FAIL;
    return 0;
  }
  doc->status = 0;
  return value;
}

// The separator follows the last byte too: 0A FF with a space gives "0A FF ".
std::string vpp_hexDump(const void* address, int64_t length, const std::string& separator) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!address || length <= 0) return out;
  const auto* p = static_cast<const uint8_t*>(address);
  out.reserve(static_cast<size_t>(length) * (2 + separator.size()));
  for (int64_t i = 0; i < length; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
    out += separator;
  }
  return out;
}

// The first byte is the most significant, so 01 02 gives 258. Widths above 8 use just the first 8
// bytes, and a null address or a width below 1 gives 0.
uint64_t vpp_readBigEndian(const void* address, int64_t width) {
  if (!address || width <= 0) return 0;
  if (width > 8) width = 8;
  const auto* p = static_cast<const uint8_t*>(address);
  uint64_t value = 0;
  for (int64_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}
