// Cross-reference sections: the startxref tail, classic tables, cross-reference streams and the trailer.
#include <algorithm>
#include <string_view>

#include "bill/pdflog.h"
#include "bill/pdftext.h"
#include "bill/pdfparser.h"

namespace {

// The first blank-separated fields of a line; their number (at most 3).
int splitFields(std::string_view line, std::string_view out[3]) {
  // The views point into line, so they are valid only while the caller keeps that string alive and
  // unchanged. The line "0000000017 00000 n" gives the fields "0000000017", "00000" and "n".
  int n = 0;
  size_t i = 0;
  while (n < 3 && i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\n')) ++j;
    // Blanks at the end of the line leave j equal to i, so no empty field is counted.
    if (j > i) out[n++] = line.substr(i, j - i);
    i = j;
  }
  return n;
}

// Splits at the same blanks as splitFields, but without the limit of three and into strings of its
// own. The result can therefore outlive the text, which the W lookup needs because it passes a
// temporary.
std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    size_t j = i;
    while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The second shots after the newest section: the catalog or the signed-bill
// object that lay in an object stream of that very section.
int64_t secondShots(VppDocument* doc, int64_t restoreKind) {
  // Stays 0 when neither object needs another try, so a section with nothing left to fetch counts
  // as a success.
  int64_t result = 0;
  if (doc->catalog.empty()) {
    PLOG(LL_VERB, "taking second shot at parsing the Catalog");
    // kind and followRefs steer the parser through shared document state. Both are set just for
    // this call and put back before anything else is parsed: kind to the caller's value,
    // followRefs to 0.
    doc->kind = 11;
    doc->followRefs = 1;
    result = vpp_parseReference(doc, "Catalog", doc->rootNumber, doc->rootGeneration, true);
    doc->kind = restoreKind;
    doc->followRefs = 0;
    if (result) PLOG(LL_WARN, "failed parsing the Catalog the second time");
  }
  // A number below 1 means that no signed-bill object is known, and a filled dictionary means that
  // the first try already read it. Both cases need no second parse.
  if (doc->signedBillNumber >= 1 && doc->signedBillDict.empty()) {
    PLOG(LL_VERB, "taking second shot at parsing Vantelle");
    doc->kind = 14;
    doc->followRefs = 1;
    result = vpp_parseReference(doc, "Vantelle", doc->signedBillNumber, doc->signedBillGeneration, true);
    doc->kind = restoreKind;
    doc->followRefs = 0;
    if (result) PLOG(LL_WARN, "failed parsing Vantelle the second time");
  }
  return result;
}

}  // namespace

// Gives code outside this file access to the helper in the unnamed namespace. The caller passes
// the kind it wants to find in the document afterwards.
int64_t vppSecondShots(VppDocument* doc, int64_t restoreKind) { return secondShots(doc, restoreKind); }

// Call this before reading a section. The set of seen offsets makes a chain of sections that leads
// back to itself end here instead of being followed for ever.
bool vppEnterSection(VppDocument* doc, int64_t offset) {
  if (!doc->sectionOffsetsSeen.insert(offset).second) {
    PLOG(LL_WARN, "cross reference section at offset " + std::to_string(offset) + " is named twice");
    return false;
  }
  // The counter is raised before the comparison, so exactly kVppMaxSections different offsets are
  // accepted. A repeated offset has already returned and does not use up the allowance.
  if (++doc->sectionsRead > kVppMaxSections) {
    PLOG(LL_WARN, "more than " + std::to_string(kVppMaxSections) + " cross reference sections");
    return false;
  }
  return true;
}

// The bound grows with the document, so a small file cannot fill a huge table. The added 1024
// leaves room for very short documents, and the cap is kVppMaxObjects + 1 because object numbers
// run from 0 to kVppMaxObjects inclusive.
int64_t vppEntryLimit(const VppDocument* doc) {
  return std::min<int64_t>(kVppMaxObjects + 1, doc->mainStream.size * kVppEntriesPerByte + 1024);
}

// Has to be asked before an insertion: it compares the present size with the limit, so a true
// answer covers one more entry and no more.
bool vppRoomForEntry(VppDocument* doc) {
  if (static_cast<int64_t>(doc->objects.size()) < vppEntryLimit(doc)) return true;
  PLOG(LL_WARN, "more than " + std::to_string(vppEntryLimit(doc)) + " cross reference entries for a document of " +
                    std::to_string(doc->mainStream.size) + " bytes");
  return false;
}

// Keeps maxObject at the highest accepted number; it never goes down, whatever order the sections
// are read in. A number outside 0 to kVppMaxObjects leaves it unchanged.
bool vppNoteObject(VppDocument* doc, int64_t number) {
  if (number < 0 || number > kVppMaxObjects) {
    PLOG(LL_WARN, "object number " + std::to_string(number) + " beyond the limit of " +
                      std::to_string(kVppMaxObjects));
    return false;
  }
  if (number > doc->maxObject) doc->maxObject = number;
  return true;
}

// Returns a copy, so changing the result does not change the table. An unknown key gives a default
// entry and, unlike operator[], adds nothing to the map.
VppXrefEntry vpp_lookup(const VppDocument* doc, const std::string& key) {
  auto it = doc->objects.find(key);
  return it == doc->objects.end() ? VppXrefEntry{} : it->second;
}

// Finds the startxref offset at the end of the file, enters that section and reads it in whichever
// of the two forms it has. A classic table must be followed by its trailer, while a
// cross-reference stream carries the trailer's values in its own dictionary.
int64_t vpp_Parsetail(VppDocument* doc) {
  PLOG(LL_FLOW, "start");
  VppStream* s = doc->stream;
  int64_t size = s->methods->size(s->handle);
  // The shortest tail ("\nstartxref\n0\n%%EOF") is 17 bytes; less cannot hold one.
  if (size < 17) {
    PLOG(LL_WARN, "file has invalid trailer section");
    return VPP_FAIL;
  }
  std::string tail;
  bool found = false;
  // The window is widened one byte at a time from the end of the file until the pattern matches.
  // In a file of 1000 bytes the first window starts at 983 and the last, of 40 bytes, at 960. The
  // test against size keeps the start from going below 0.
  for (int64_t n = 17; n <= 40 && n <= size; ++n) {
    std::string window = vpp_readAt(doc, n, true, size - n);
    std::string match;
    if (regexMatchCount(doc->ctx->startxrefRegex, window, 2, &match) == 1) {
      tail = match;
      found = true;
      break;
    }
  }
  if (!found) {
    PLOG(LL_WARN, "file has invalid trailer section");
    return VPP_FAIL;
  }
  std::string digits;
  int64_t offset = 0;
  // The matched tail still holds the keyword and the end marker, so the number is taken out of it
  // in a second step. Digits that vppDecimal cannot convert end the read just like missing ones.
  if (regexMatchCount(doc->ctx->integerRegex, tail, 2, &digits) != 1 || !vppDecimal(digits, &offset)) {
    PLOG(LL_WARN, "xref offset not found");
    return VPP_FAIL;
  }
  doc->startxrefOffset = offset;
  PLOG(LL_VERB, "xref is at offset " + std::to_string(offset));
  // Kept because the keyword read below moves the position, and the stream form has to be read
  // again from this offset.
  doc->sectionOffset = offset;
  // The offset is entered before anything is read there, so a later section that names it again is
  // refused.
  if (!vppEnterSection(doc, offset)) return VPP_FAIL;
  vpp_seek(doc, offset);
  std::string token = vpp_readKeyword(doc);
  PLOG(LL_VERB, "xref string [" + token + "]");
  int64_t result;
  // The word at the offset decides the form. Anything other than "xref" is tried as a numbered
  // object, whose header vpp_ParseXrefDict checks itself.
  if (token == "xref") {
    result = vpp_ParseXrefTable(doc);
    if (result == 0) result = vpp_Parsetrailer(doc);
  } else {
    // vpp_readKeyword has already moved on, and vpp_ParseXrefDict must start at the object number.
    vpp_seek(doc, doc->sectionOffset);
    result = vpp_ParseXrefDict(doc);
    if (result == 0) doc->usesXrefStream = 1;
  }
  return result;
}

// Expects the position just after the "xref" keyword and reads subsections until a 't' follows.
// That letter is only peeked at, because vpp_Parsetrailer wants to find it unread.
int64_t vpp_ParseXrefTable(VppDocument* doc) {
  if (!doc->open) return VPP_FAIL;
  PLOG(LL_FLOW, "start");
  int64_t result = 0;
  while (true) {
    int64_t first = vpp_readNextInt(doc);
    // The number returned cannot itself signal an error, so doc->status has to be checked after
    // each read.
    if (doc->status) {
      PLOG(LL_WARN, "xref section lacks start index");
      return VPP_FAIL;
    }
    int64_t count = vpp_readNextInt(doc);
    if (doc->status) {
      PLOG(LL_WARN, "xref section lacks start count after start index");
      return VPP_FAIL;
    }
    // The limit is tested by subtraction, so that first + count is never formed and cannot
    // overflow. With first equal to kVppMaxObjects a count of 1 passes and a count of 2 fails. An
    // empty subsection skips the test, since it names no object.
    if (count > 0 && (first > kVppMaxObjects || count > kVppMaxObjects + 1 - first)) {
      PLOG(LL_WARN, "xref subsection " + std::to_string(first) + " " + std::to_string(count) +
                        " goes beyond the object limit");
      return VPP_FAIL;
    }
    vpp_skipWhite(doc);
    // Room for the entries up front; each needs about 20 bytes of the source,
    // so a count the data cannot hold reserves no more than the data allows.
    const int64_t room = std::min<int64_t>(count, (doc->stream->size - vpp_tell(doc)) / 18 + 1);
    if (room > 0) doc->objects.reserve(doc->objects.size() + static_cast<size_t>(room));
    for (int64_t i = 0; i < count; ++i) {
      // A break in this loop ends only the subsection. The failure stays in result, is not reset
      // by later subsections and is returned once the trailer's 't' is reached.
      if (vpp_atEnd(doc)) {
        PLOG(LL_WARN, "premature End of file");
        result = VPP_FAIL;
        break;
      }
      // One byte is read ahead to tell an entry from something that cannot be one, before a whole
      // line is consumed.
      int64_t c = vpp_readByte(doc);
      if (vpp_isDelimiter(c)) {
        PLOG(LL_WARN, "nonsense character at byte: " + std::to_string(vpp_tell(doc)));
        result = VPP_FAIL;
        break;
      }
      // Here the count announced more entries than there are lines, and the trailer begins where
      // an entry was due.
      if (c == 't') {
        PLOG(LL_WARN, "premature trailer section at byte: " + std::to_string(vpp_tell(doc)));
        result = VPP_FAIL;
        break;
      }
      // Puts the byte just examined back, so that the line starts with the first digit of its
      // offset.
      vpp_stepBack(doc);
      std::string line = vpp_readLine(doc);
      if (doc->status) break;
      if (!regexSearch(doc->ctx->xrefEntryRegex, line)) {
        PLOG(LL_WARN, "invalid xref line: " + line);
        result = VPP_FAIL;
        break;
      }
      std::string_view f[3];
      int64_t offset = 0, generation = 0;
      if (splitFields(line, f) < 3 || !vppDecimal(std::string(f[0]), &offset) ||
          !vppDecimal(std::string(f[1]), &generation)) {
        PLOG(LL_WARN, "invalid xref line: " + line);
        result = VPP_FAIL;
        break;
      }
      // A free entry's first field is the next free object number, not an
      // offset: it is recorded as absent, which also hides older entries.
      if (f[2] == "f") offset = 0;
      // Checked before the insertion, so the table stops at its bound however many lines the
      // source goes on to offer.
      if (!vppRoomForEntry(doc)) {
        result = VPP_FAIL;
        break;
      }
      // Number and generation form the key together, so two generations of one object number are
      // kept as separate entries.
      std::string key = keyOf(first, generation);
      // try_emplace leaves an entry that is already there as it is. What was recorded first wins,
      // and a later line for the same key changes nothing.
      auto [it, added] = doc->objects.try_emplace(std::move(key));
      if (added) {
        it->second.offset = offset;
        it->second.generation = generation;
      }
      // The offset logged is the one from this line; for a key that was already known, the stored
      // entry may hold another.
      PLOG(LL_VERB, "got [" + it->first + "] at offset " + std::to_string(offset));
      (void)vppNoteObject(doc, first);
      // Entries carry no object number of their own, only their place in the subsection. After the
      // header "3 2" the two lines belong to objects 3 and 4.
      first += 1;
      vpp_skipWhite(doc);
    }
    // After a subsection comes either the trailer or, when a digit follows, the header of the next
    // subsection.
    int64_t c = vpp_peekByte(doc);
    if (c == 't') return result;
    if (!vpp_isDigit(c)) {
      // A negative byte means the end of the data and has no character to print, so it is named in
      // words.
      PLOG(LL_WARN, std::string("xref should be followed by trailer but got: ") +
                        (c < 0 ? std::string("EOF") : std::string(1, static_cast<char>(c))) +
                        " at offset: " + std::to_string(vpp_tell(doc)));
      return VPP_FAIL;
    }
    vpp_skipWhite(doc);
  }
}

// Expects the position at the 't' where vpp_ParseXrefTable stopped, and leaves it behind the
// dictionary and the blanks after it.
int64_t vpp_Parsetrailer(VppDocument* doc) {
  PLOG(LL_FLOW, "start");
  int64_t c = vpp_peekByte(doc);
  if (c != 't') {
    PLOG(LL_WARN, std::string("trailer doesn't start with t but ") +
                      (c < 0 ? std::string("EOF") : std::string(1, static_cast<char>(c))) + " at offset " +
                      std::to_string(vpp_tell(doc)));
    return VPP_FAIL;
  }
  // Noted before the keyword is read, so that the position can go back there if the word turns out
  // to be another one.
  doc->trailerOffset = vpp_tell(doc);
  std::string token = vpp_readKeyword(doc);
  if (token != "trailer") {
    vpp_seek(doc, doc->trailerOffset);
    PLOG(LL_WARN, "found " + token + " instead of trailer token at offset " + std::to_string(vpp_tell(doc)));
    return VPP_FAIL;
  }
  vpp_skipWhite(doc);
  doc->kind = 10;
  int64_t result = vpp_parseDictionary(doc, "trailer");
  if (result == 0) vpp_skipWhite(doc);
  return result;
}

// Expects the position at an object header such as "12 0 obj". It parses the dictionary, takes the
// entry layout from W and the object ranges from Index, and passes the decoded data to
// vpp_ParseXrefStream.
int64_t vpp_ParseXrefDict(VppDocument* doc) {
  // Taken before the header is read, since the entry's offset has to point at the object number
  // and not at the dictionary.
  int64_t start = vpp_tell(doc);
  int64_t n = vpp_readNextInt(doc);
  if (doc->status) {
    PLOG(LL_WARN, "failed reading idx for cross reference stream: " + std::to_string(doc->status));
    return doc->status;
  }
  int64_t g = vpp_readNextInt(doc);
  if (doc->status) {
    PLOG(LL_WARN, "failed reading rev for cross reference stream: " + std::to_string(doc->status));
    return doc->status;
  }
  std::string token = vpp_readKeyword(doc);
  if (token != "obj") {
    PLOG(LL_WARN, "failed reading obj for cross reference stream: " + std::to_string(vpp_tell(doc)));
    return VPP_FAIL;
  }
  // Checked before the entry is made, so an object number beyond the limit never gets into the
  // table through this path.
  if (!vppNoteObject(doc, n)) return VPP_FAIL;
  vpp_skipWhite(doc);
  doc->kind = 16;
  // currentKey is shared parser state. It is changed only after the last early return, so the
  // single restore below covers success and failure alike.
  std::string savedKey = doc->currentKey;
  doc->currentKey = keyOf(n, g);
  {
    // The section's own object needs an entry before its dictionary is parsed, because the decoded
    // bytes are later fetched from the entry under this key.
    auto it = doc->objects.find(doc->currentKey);
    if (it == doc->objects.end()) {
      VppXrefEntry e;
      e.generation = g;
      e.offset = start;
      doc->objects.emplace(doc->currentKey, std::move(e));
    } else {
      it->second.offset = start;
    }
  }
  // Each section reads its own dictionary: forget the values of a newer one.
  int64_t result = vpp_parseDictionary(doc, "XRef");
  if (result == 0) {
    // Looks up without inserting, so a missing key reads as empty text and the dictionary keeps
    // only what was parsed.
    auto value = [&](const char* key) {
      auto it = doc->xrefStreamDict.find(key);
      return it == doc->xrefStreamDict.end() ? std::string() : it->second;
    };
    // Index holds pairs of first number and count. Without it there is one range from 0, so a Size
    // of 50 gives "0 50".
    std::string index;
    if (doc->xrefStreamDict.count("Index"))
      index = stripAll(stripAll(value("Index"), '['), ']');
    else
      index = "0 " + value("Size");
    // W gives the byte widths of the three fields of an entry. The widths 1, 2 and 1 make entries
    // of four bytes.
    std::vector<std::string> w = fields(stripAll(stripAll(stripAll(value("W"), '['), ']'), ' '));
    for (int i = 0; i < 3; ++i) {
      doc->xrefWidths[i] = i < static_cast<int>(w.size()) ? vpp_textToNumber(w[i], 10) : 0;
      // Each field is read into 64 bits, so eight bytes is the most it can hold. A missing width
      // is 0 and never gets here, which keeps w[i] in the message within the list.
      if (doc->xrefWidths[i] > 8) {
        PLOG(LL_WARN, "cross reference stream width " + w[i] + " is above 8");
        result = VPP_FAIL;
      }
    }
    if (result == 0) {
      auto it = doc->objects.find(doc->currentKey);
      // The copied shared pointer keeps the bytes alive while vpp_ParseXrefStream changes the
      // table they were found in. Without an entry or data it is null, and that call returns
      // VPP_MISSING.
      std::shared_ptr<std::vector<uint8_t>> data = it == doc->objects.end() ? nullptr : it->second.data;
      result = vpp_ParseXrefStream(doc, data.get(), index);
    }
  }
  doc->currentKey = savedKey;
  if (result) return result;
  // Objects inside object streams can be located only once this section's entries are in the
  // table, so the retry comes last. It is skipped while an earlier section is being read.
  if (!doc->inPrevSection) result = secondShots(doc, 10);
  return result;
}

// Decodes fixed-width binary entries range by range into doc->objects. The widths must already be
// in doc->xrefWidths.
int64_t vpp_ParseXrefStream(VppDocument* doc, const std::vector<uint8_t>* data, const std::string& indexText) {
  if (!doc || !data) return VPP_MISSING;
  std::vector<std::string> f = fields(indexText);
  const int64_t w0 = doc->xrefWidths[0], w1 = doc->xrefWidths[1], w2 = doc->xrefWidths[2];
  const int64_t width = w0 + w1 + w2;
  size_t cursor = 0;
  // Takes the index two fields at a time, while cursor runs on through the data across all ranges.
  // The index "0 3 10 2" covers objects 0, 1, 2, 10 and 11 with five consecutive entries.
  for (size_t k = 0;; k += 2) {
    int64_t start = k < f.size() ? vpp_textToNumber(f[k], 10) : 0;
    int64_t count = k + 1 < f.size() ? vpp_textToNumber(f[k + 1], 10) : 0;
    // Fields past the end of the list read as 0, so this is also the normal way out after the last
    // pair.
    if (count <= 0) return VPP_OK;
    if (start < 0 || start > kVppMaxObjects || count > kVppMaxObjects + 1 - start) {
      PLOG(LL_WARN, "cross reference stream index " + std::to_string(start) + " " + std::to_string(count) +
                        " goes beyond the object limit");
      return VPP_FAIL;
    }
    // Tested only after the count, so an index without entries succeeds even when no widths are
    // given.
    if (width <= 0) {
      PLOG(LL_WARN, "cross reference stream entries have no width");
      return VPP_FAIL;
    }
    // The decoded data must hold every entry the index announces.
    if (static_cast<uint64_t>(count) * static_cast<uint64_t>(width) > data->size() - cursor) {
      PLOG(LL_WARN, "cross reference stream index asks for " + std::to_string(count) +
                        " entries beyond its data of " + std::to_string(data->size()) + " bytes");
      return VPP_FAIL;
    }
    // The data holds them all, but the table need not grow beyond its bound.
    doc->objects.reserve(doc->objects.size() +
                         static_cast<size_t>(std::min<int64_t>(count, vppEntryLimit(doc))));
    for (int64_t i = start; i < start + count; ++i) {
      // With widths 1, 2 and 1 the bytes 01 00 10 00 give type 1, offset 16 and generation 0.
      const uint8_t* p = data->data() + cursor;
      uint64_t type = vpp_readBigEndian(p, w0);
      uint64_t f2 = vpp_readBigEndian(p + w0, w1);
      uint64_t f3 = vpp_readBigEndian(p + w0 + w1, w2);
      // Moved on before the entry is judged, so an ignored entry cannot shift the ones after it.
      cursor += static_cast<size_t>(width);
      (void)vppNoteObject(doc, i);
      if (!vppRoomForEntry(doc)) return VPP_FAIL;
      // The sequence text is only made when a line will carry it.
      const bool verbose = isLogLevel(LL_VERB);
      const std::string seq = verbose || (type > 2 && isLogLevel(LL_WARN))
                                  ? "[" + std::to_string(type) + "] [" + std::to_string(f2) + "] [" +
                                        std::to_string(f3) + "]"
                                  : std::string();
      if (verbose) PLOG(LL_VERB, "running index number [" + std::to_string(i) + "] sequence " + seq);
      if (type == 0) {
        PLOG(LL_VERB, "ignoring type 0 number sequence " + seq);
      } else if (type == 1 || type == 2) {
        // Offsets and numbers beyond 63 bits cannot be real; keep them absent.
        int64_t v2 = f2 > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(f2);
        int64_t v3 = f3 > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(f3);
        // An object inside an object stream has generation 0 by the PDF format. Its third field is
        // its place in that stream and must not go into the key.
        std::string key = type == 1 ? keyOf(i, v3) : keyOf(i, 0);
        // The entry may be new or already filled, so both branches write all four location fields
        // and nothing of the other type is left behind.
        VppXrefEntry& e = doc->objects[key];
        if (type == 1) {
          e.offset = v2;
          e.generation = v3;
          e.streamObject = 0;
          e.streamIndex = 0;
          PLOG(LL_VERB, "got [" + key + "] at offset " + std::to_string(v2));
        } else {
          e.offset = 0;
          e.generation = 0;
          // For type 2 the second field is the number of the object stream that holds the object,
          // not a byte offset.
          e.streamObject = v2;
          e.streamIndex = v3;
          PLOG(LL_VERB, "got [" + key + "] at index " + std::to_string(v2) + " ordinal " + std::to_string(v3));
        }
      } else {
        PLOG(LL_WARN, "ignoring invalid number sequence " + seq + " at index [" + std::to_string(i) + "]");
      }
    }
  }
}
