// Indirect objects (in the file or in an object stream), strings, names, arrays and stream bytes.
#include <new>

#include "bill/pdfdepth.h"
#include "bill/pdflog.h"
#include "bill/pdftext.h"
#include "bill/pdfparser.h"

namespace {

// Takes the reader's wide value, so the -1 for the end of the data is simply not a digit.
bool isOctal(int64_t c) { return c >= '0' && c <= '7'; }

// Restores the document's source, position and current key on every way out.
struct SourceGuard {
  VppDocument* doc;
  // Only the pointer is kept, so the stream it names must outlive the guard.
  VppStream* stream;
  int64_t position;
  std::string key;
  explicit SourceGuard(VppDocument* d) : doc(d), stream(d->stream), position(vpp_tell(d)), key(d->currentKey) {}
  ~SourceGuard() {
    // The source goes back first, because the seek acts on whichever stream is current.
    doc->stream = stream;
    vpp_seek(doc, position);
    doc->currentKey = key;
  }
};

}  // namespace

// Finds an object by its cross-reference entry and parses it. One that stands in the file goes to
// vpp_parseUncompressedReference; for one in an object stream, the container is loaded if needed,
// the object's place is looked up in its header, and the parser runs over the decoded bytes as a
// temporary source. A missing container is an error only when the object is mandatory. The depth
// guard limits references that lead into each other.
int64_t vpp_parseReference(VppDocument* doc, const std::string& name, int64_t number, int64_t generation,
                           bool mandatory) {
  PLOG(LL_VERB, "before getXref [" + keyOf(number, generation) + "]");
  VppDepthGuard depth(doc);
  if (!depth.ok()) return VPP_FAIL;
  VppXrefEntry entry = vpp_lookup(doc, keyOf(number, generation));
  if (entry.streamObject == 0) return vpp_parseUncompressedReference(doc, name, number, generation, mandatory);

  const int64_t so = entry.streamObject, index = entry.streamIndex;
  // The container is always looked up under generation 0.
  VppXrefEntry container = vpp_lookup(doc, keyOf(so, 0));
  if (container.offset < 1) {
    if (mandatory) {
      PLOG(LL_WARN, "could not find obj for xref " + std::to_string(so) + " 0 R");
      return VPP_FAIL;
    }
    PLOG(LL_VERB, "could not find obj for xref " + std::to_string(so) + " 0 R");
    return VPP_OK;
  }
  // The container hasn't been decoded yet, so it is parsed like any object in the file. The
  // changed state is put back before the result is checked, so that a failure doesn't leave it
  // behind.
  if (!container.data) {
    const int64_t oldKind = doc->kind;
    const uint8_t oldPrev = doc->inPrevSection;
    doc->kind = 17;
    doc->inPrevSection = 1;
    int64_t result = vpp_parseUncompressedReference(doc, name, so, 0, mandatory);
    doc->kind = oldKind;
    doc->inPrevSection = oldPrev;
    if (result) return result;
    // The entry held here is a copy from before the parse, so it must be looked up again to see
    // the decoded data.
    container = vpp_lookup(doc, keyOf(so, 0));
  }
  if (!container.data) return VPP_FAIL;
  // Hold the bytes: the entry may be replaced while its objects are read.
  std::shared_ptr<std::vector<uint8_t>> data = container.data;
  const int64_t first = container.first;
  if (first < 0 || static_cast<uint64_t>(first) > data->size()) {
    PLOG(LL_WARN, "object stream " + std::to_string(so) + " has /First " + std::to_string(first) +
                      " beyond its data of " + std::to_string(data->size()) + " bytes");
    return VPP_FAIL;
  }
  // Each header pair takes at least four bytes, so an index beyond that is
  // refused before it is used in any arithmetic.
  if (index < 0 || index > first / 4) {
    PLOG(LL_WARN, "object stream " + std::to_string(so) + " has no entry at index " + std::to_string(index));
    return VPP_FAIL;
  }
  // The header: pairs of object number and offset, in index order.
  std::vector<int64_t> numbers;
  {
    size_t i = 0;
    const auto* p = data->data();
    const size_t end = static_cast<size_t>(first);
    // Two numbers belong to each entry, so index 2 needs six. From "11 0 12 57 13 90" they give
    // object 13 at offset 90, and reading stops there.
    const size_t wanted = static_cast<size_t>(2 * index + 2);
    while (i < end && numbers.size() < wanted) {
      while (i < end && (p[i] == ' ' || p[i] == '\r' || p[i] == '\n' || p[i] == '\t' || p[i] == 0)) ++i;
      size_t j = i;
      while (j < end && !(p[j] == ' ' || p[j] == '\r' || p[j] == '\n' || p[j] == '\t' || p[j] == 0)) ++j;
      if (j > i) numbers.push_back(vpp_textToNumber(std::string(reinterpret_cast<const char*>(p + i), j - i), 10));
      i = j;
    }
  }
  // The earlier bound only shows that the header could be long enough; here the pairs must really
  // have been found.
  if (index < 0 || numbers.size() < static_cast<size_t>(2 * index + 2)) {
    PLOG(LL_WARN, "object stream " + std::to_string(so) + " has no entry at index " + std::to_string(index));
    return VPP_FAIL;
  }
  const int64_t found = numbers[static_cast<size_t>(2 * index)];
  // The number in the header must be the one asked for, otherwise a wrong index would deliver
  // another object under this name.
  if (found != number) {
    PLOG(LL_WARN, "found reference '" + std::to_string(found) + " 0' does't match xref entry '" +
                      std::to_string(number) + " 0'");
    return VPP_FAIL;
  }
  const int64_t relative = numbers[static_cast<size_t>(2 * index + 1)];
  // The objects' text runs to the end of the decoded data: a zero byte inside
  // a string must not cut the later objects off.
  const int64_t textLength = static_cast<int64_t>(data->size()) - first;
  VppMemStream* mem = vpp_memOpen(data->data() + first, textLength);
  if (!mem) {
    PLOG(LL_WARN, "object stream " + std::to_string(so) + " holds no objects");
    return VPP_FAIL;
  }
  // The temporary source begins at /First, so the offsets from the header can be used for seeking
  // without adding anything.
  VppStream temp{&doc->ctx->memoryMethods, reinterpret_cast<int64_t>(mem), textLength};
  int64_t result;
  {
    // The inner block ends the guard before the memory source is closed, so the document is
    // already back on its former stream when this one goes away.
    SourceGuard guard(doc);
    doc->stream = &temp;
    vpp_seek(doc, relative);
    vpp_skipWhite(doc);
    doc->currentKey = keyOf(found, 0);
    result = vpp_parseDictionary(doc, name);
  }
  vpp_memClose(mem);
  return result;
}

// Reads an object that stands directly in the file: seek to its offset, check the header "number
// generation obj", then parse what follows. Without a usable offset it returns VPP_OK for an
// optional object, having parsed nothing, and VPP_FAIL for a mandatory one.
int64_t vpp_parseUncompressedReference(VppDocument* doc, const std::string& name, int64_t number,
                                       int64_t generation, bool mandatory) {
  PLOG(LL_VERB, "before getXref [" + keyOf(number, generation) + "]");
  VppXrefEntry entry = vpp_lookup(doc, keyOf(number, generation));
  if (entry.offset < 1) {
    if (mandatory) {
      PLOG(LL_WARN, "could not find obj for xref " + std::to_string(number) + " " + std::to_string(generation) + " R");
      return VPP_FAIL;
    }
    PLOG(LL_VERB, "could not find obj for xref " + std::to_string(number) + " " + std::to_string(generation) + " R");
    return VPP_OK;
  }
  SourceGuard guard(doc);
  // The caller may be reading inside an object stream, while the entry's offset counts from the
  // start of the file.
  doc->stream = &doc->mainStream;
  vpp_seek(doc, entry.offset);
  int64_t n = vpp_readNextInt(doc);
  if (doc->status) {
    PLOG(LL_WARN, "vpp_parseDictValue failed reading idx: " + std::to_string(doc->status));
    return doc->status;
  }
  int64_t g = vpp_readNextInt(doc);
  if (doc->status) {
    PLOG(LL_WARN, "vpp_parseDictValue failed reading rev: " + std::to_string(doc->status));
    return doc->status;
  }
  // An entry may point to the wrong place, so the header has to repeat both numbers before
  // anything is taken from the object.
  if (n != number || g != generation) {
    PLOG(LL_WARN, "found reference '" + std::to_string(n) + " " + std::to_string(g) + "' does't match xref entry '" +
                      std::to_string(number) + " " + std::to_string(generation) + "'");
    return VPP_FAIL;
  }
  std::string token = vpp_readKeyword(doc);
  if (token != "obj") {
    PLOG(LL_WARN, "vpp_parseDictValue failed reading obj at offset " + std::to_string(vpp_tell(doc)));
    return VPP_FAIL;
  }
  vpp_skipWhite(doc);
  doc->currentKey = keyOf(n, g);
  return vpp_parseDictionary(doc, name);
}

// Takes the nesting depth that would hold after a closing delimiter and returns it, or 0 when a
// newline, a carriage return and a slash follow. In "(a(b)" followed by these three bytes, the
// string ends at that parenthesis although one level is still open. The position is left
// unchanged.
int64_t vpp_checkStringEnd(VppDocument* doc, int64_t depth) {
  int64_t position = vpp_tell(doc);
  VppStream* s = doc->stream;
  uint8_t next[3];
  int64_t got = s->methods->read(s->handle, next, 3);
  vpp_seek(doc, position);
  if (got == 3 && next[0] == '\n' && next[1] == '\r' && next[2] == '/') return 0;
  return depth;
}

std::string vpp_hexToText(const std::string& digits) {
  size_t b = digits.find_first_not_of(' ');
  std::string d = b == std::string::npos ? "" : digits.substr(b, digits.find_last_not_of(' ') - b + 1);
  // A missing last digit counts as zero, as PDF prescribes: "ABC" gives the bytes AB and C0.
  if (d.size() % 2) d += '0';
  std::string out;
  out.reserve(d.size() / 2);
  for (size_t i = 0; i + 1 < d.size(); i += 2)
    out += static_cast<char>(vpp_textToNumber(d.substr(i, 2), 16) & 0xFF);
  return out;
}

// Reads a literal or hexadecimal string and returns its decoded bytes. An empty result can be a
// valid empty string, so callers must look at doc->status to tell it from a failure. Afterwards
// the position is just behind the closing delimiter.
std::string vpp_parseString(VppDocument* doc) {
  int64_t c = vpp_readByte(doc);
  if (c != '(' && c != '<') {
    PLOG(LL_WARN, "string should start with '(' or '<' and not '" + charText(c) + " at offset " +
                      std::to_string(vpp_tell(doc)));
    doc->status = VPP_FAIL;
    return "";
  }
  const bool hex = c == '<';
  const int64_t open = hex ? '<' : '(', close = hex ? '>' : ')';
  std::string text;
  int64_t depth = 1;
  c = vpp_readByte(doc);
  while (depth > 0 && c != -1) {
    bool haveNext = false;
    int64_t next = -1;
    if (c == close) {
      // Inner parentheses belong to the text; only the one that brings the depth to 0 is left out.
      depth = vpp_checkStringEnd(doc, depth - 1);
      if (depth > 0) text += static_cast<char>(c);
    } else if (c == open) {
      ++depth;
      text += static_cast<char>(c);
    } else if (c == '\\' && !hex) {
      int64_t e = vpp_readByte(doc);
      switch (e) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case '(': text += '('; break;
        case ')':
          // Normally an escaped parenthesis is plain text and leaves the depth alone. If the bytes
          // after it show the end of the string, the backslash itself is the last character and
          // the parenthesis closes.
          depth = vpp_checkStringEnd(doc, depth);
          text += depth > 0 ? ')' : '\\';
          break;
        case '\\': text += '\\'; break;
        case '\n': break;
        case '\r':
          // A backslash before a line end continues the line and adds nothing. The first byte
          // after the run has already been read, so it is handed to the next round instead of
          // being lost.
          do next = vpp_readByte(doc);
          while (next == '\r' || next == '\n');
          haveNext = true;
          break;
        case -1: break;
        default:
          if (isOctal(e)) {
            // One to three digits form a character: "\053" gives 5 * 8 + 3 = 43, a plus sign. In
            // "\5x" the x ends the number and is carried over as the next byte.
            int64_t v = e - '0';
            int64_t d = vpp_readByte(doc);
            if (isOctal(d)) {
              v = v * 8 + (d - '0');
              d = vpp_readByte(doc);
              if (isOctal(d)) {
                v = v * 8 + (d - '0');
              } else {
                next = d;
                haveNext = true;
              }
            } else {
              next = d;
              haveNext = true;
            }
            // Above octal 377 only the low byte fits one character.
            text += static_cast<char>(v & 0xFF);
          } else {
            // An unknown escape keeps its backslash, so "\q" stays two characters.
            text += '\\';
            text += static_cast<char>(e);
          }
      }
    } else if (hex) {
      // White space and other bytes between the digits are dropped; the digits are decoded
      // together after the loop.
      if (vpp_isHexDigit(c)) text += static_cast<char>(c);
    } else {
      text += static_cast<char>(c);
    }
    if (static_cast<int64_t>(text.size()) > kVppBufferSize) {
      PLOG(LL_WARN, "string longer than " + std::to_string(kVppBufferSize) + " bytes at offset " +
                        std::to_string(vpp_tell(doc)));
      doc->status = VPP_FAIL;
      return "";
    }
    c = haveNext ? next : vpp_readByte(doc);
  }
  if (depth > 0) {
    PLOG(LL_WARN, "string not closed before the end of the data");
    doc->status = VPP_FAIL;
    return "";
  }
  // The loop has read one byte beyond the closing delimiter, unless the data ended there.
  if (c != -1) vpp_stepBack(doc);
  if (hex) text = vpp_hexToText(text);
  PLOG(LL_VERB, "parsed '" + text + "'r");
  doc->status = 0;
  return text;
}

// Returns the name without its slash and leaves the position on the delimiter that ended it, so in
// "/Type/Page" the second slash is there for the next call. As with strings, doc->status tells an
// empty name from a failure.
std::string vpp_parseDictName(VppDocument* doc) {
  int64_t c = vpp_readByte(doc);
  if (c != '/') {
    PLOG(LL_WARN, "expected='/' actual='" + charText(c) + "'-" + std::to_string(c) + " " +
                      std::to_string(vpp_tell(doc)));
    doc->status = VPP_FAIL;
    return "";
  }
  std::string name;
  c = vpp_readByte(doc);
  while (!vpp_isDelimiter(c)) {
    // The value -2 stands for no byte waiting; -1 can't be used, because it is the end of the
    // data.
    int64_t next = -2;
    if (c == '#') {
      int64_t d1 = vpp_readByte(doc);
      int64_t d2 = d1 == -1 ? -1 : vpp_readByte(doc);
      if (vpp_isHexDigit(d1) && vpp_isHexDigit(d2)) {
        // Two hexadecimal digits after the sign give one character: "A#42" becomes "AB".
        name += static_cast<char>(vpp_textToNumber(std::string{static_cast<char>(d1), static_cast<char>(d2)}, 16));
      } else {
        // Without two digits the sign is ordinary text. The second byte goes back to the source
        // and the first is handled next, so "A#xy" stays as it is and a delimiter right after the
        // sign still ends the name.
        if (d2 != -1) vpp_stepBack(doc);
        name += '#';
        next = d1;
      }
    } else {
      name += static_cast<char>(c);
    }
    if (static_cast<int64_t>(name.size()) > kVppBufferSize) {
      PLOG(LL_WARN, "name longer than " + std::to_string(kVppBufferSize) + " bytes");
      doc->status = VPP_FAIL;
      return "";
    }
    c = next != -2 ? next : vpp_readByte(doc);
  }
  if (c != -1) vpp_stepBack(doc);
  doc->status = 0;
  PLOG(LL_VERB, "parsed '" + name + "'");
  return name;
}

// Checks an array and moves past it and the white space behind it; the elements are not returned.
// Nested arrays call this method again, within the limit of the depth guard.
int64_t vpp_parseArray(VppDocument* doc, const std::string& name) {
  PLOG(LL_FLOW, "start name:" + name);
  VppDepthGuard depth(doc);
  if (!depth.ok()) return VPP_FAIL;
  int64_t c = vpp_readByte(doc);
  if (c != '[') {
    PLOG(LL_WARN, "expected='[' actual='" + charText(c) + "' at offset " + std::to_string(vpp_tell(doc)));
    return VPP_FAIL;
  }
  vpp_skipWhite(doc);
  while ((c = vpp_readByte(doc)) != ']') {
    if (c == -1) {
      PLOG(LL_WARN, "array " + name + " not closed before the end of the data");
      return VPP_FAIL;
    }
    // Strings are read as a whole, so that the bracket in "[(a]b) 1]" doesn't end the array.
    if (c == '(') {
      vpp_stepBack(doc);
      (void)vpp_parseString(doc);
      if (doc->status) return VPP_FAIL;
    } else if (c == '[') {
      vpp_stepBack(doc);
      int64_t result = vpp_parseArray(doc, "nested array");
      if (result) return result;
    }
  }
  vpp_skipWhite(doc);
  return VPP_OK;
}

// Reads the bytes behind the stream keyword into doc->streamData, which is replaced only when all
// of them were read. The length has to be at least 1.
int64_t vpp_parseStream(VppDocument* doc, int64_t length) {
  int64_t c;
  while ((c = vpp_readByte(doc)) == ' ') {
  }
  // Just one line end is skipped, either CR, LF or both together, since a further one would
  // already be data. Any other byte is the first of the data and is put back.
  if (c == '\r') {
    if (vpp_peekByte(doc) == '\n') (void)vpp_readByte(doc);
  } else if (c != '\n' && c != -1) {
    vpp_stepBack(doc);
  }
  if (length < 1) {
    PLOG(LL_CRIT, "failed getting room for stream data");
    return VPP_NOMEM;
  }
  // A length beyond the bytes left is refused before anything is allocated.
  const int64_t left = doc->stream->size - vpp_tell(doc);
  if (length > left) {
    PLOG(LL_WARN, "stream length " + std::to_string(length) + " is beyond the " + std::to_string(left < 0 ? 0 : left) +
                      " bytes left");
    return VPP_FAIL;
  }
  std::vector<uint8_t> block;
  try {
    block.resize(static_cast<size_t>(length));
  } catch (const std::exception&) {
    PLOG(LL_CRIT, "failed getting room for stream data");
    return VPP_NOMEM;
  }
  VppStream* s = doc->stream;
  int64_t got = s->methods->read(s->handle, block.data(), length);
  if (got != length) {
    PLOG(LL_CRIT, "failed to read [" + std::to_string(length) + "] bytes of stream data. Only read [" +
                      std::to_string(got < 0 ? 0 : got) + "]");
    return VPP_FAIL;
  }
  doc->streamData = std::move(block);
  return VPP_OK;
}
