// Dictionary parser: reads dictionaries and direct objects and records the few
// values the signed-bill work needs (trailer, catalog, AcroForm, signed-bill object).
#include "bill/pdfdepth.h"
#include "bill/pdflog.h"
#include "bill/pdftext.h"
#include "bill/pdfparser.h"
#include "core/flate.h"

// Called below when a dictionary of kind 10 has been closed and inPrevSection is not set.
int64_t vppSecondShots(VppDocument* doc, int64_t restoreKind);

namespace {

std::string valueText(std::string text) {
  return stripAll(stripAll(stripAll(std::move(text), ' '), '\n'), '\r');
}

bool hasKind(int64_t kind, std::initializer_list<int64_t> kinds) {
  for (int64_t k : kinds)
    if (k == kind) return true;
  return false;
}

// Stream handling of one dictionary of kind 16 or 17.
struct StreamInfo {
  // Filled from /Filter, /DecodeParms, /Length and /First while the dictionary is read, and used
  // once its closing ">>" has been passed. A length of 0 means that no stream is read.
  std::string filter;
  std::string params;
  int64_t length = 0;
  int64_t first = 0;
};

// Reads an older table section and its trailer for the /Prev of a trailer.
int64_t followPrevTable(VppDocument* doc, int64_t offset) {
  // A refused section makes the parse fail instead of being skipped.
  if (!vppEnterSection(doc, offset)) return VPP_FAIL;
  doc->sectionOffset = offset;
  vpp_seek(doc, offset);
  std::string keyword = vpp_readKeyword(doc);
  if (keyword != "xref") {
    PLOG(LL_WARN, "found " + keyword + " instead of xref at offset " + std::to_string(offset));
    return VPP_FAIL;
  }
  // Older sections are bounded by their count, not by the nesting depth of
  // the dictionary that names them.
  const int64_t depth = doc->depth;
  // The guards of the enclosing dictionaries are still alive and count down on this same field, so
  // the saved depth must be back before returning.
  doc->depth = 0;
  VppDict kept = doc->trailer;
  doc->trailer.clear();
  // The older trailer is read into an empty map that holds the newer Root, if one is known.
  // Afterwards the newer map returns and takes over the older Root if it had none; other older
  // entries are dropped. With a newer {Size} and an older {Size, Root}, the result is the newer
  // Size plus the older Root.
  if (kept.count("Root")) doc->trailer["Root"] = kept["Root"];
  int64_t result = vpp_ParseXrefTable(doc);
  if (result == 0) result = vpp_Parsetrailer(doc);
  if (!kept.count("Root") && doc->trailer.count("Root")) kept["Root"] = doc->trailer["Root"];
  doc->trailer = std::move(kept);
  doc->depth = depth;
  return result;
}

// Reads an older cross-reference stream for the /Prev of a stream dictionary.
int64_t followPrevStream(VppDocument* doc, int64_t offset) {
  if (!vppEnterSection(doc, offset)) return VPP_FAIL;
  doc->sectionOffset = offset;
  // Saved rather than simply cleared afterwards, because older sections can nest: when an inner
  // one returns, the flag must still be 1 for the one around it.
  const uint8_t oldPrev = doc->inPrevSection;
  // The older dictionary's /W, /Index and /Size must not replace the ones of
  // the section being read, which reads them after this returns.
  VppDict kept = doc->xrefStreamDict;
  doc->xrefStreamDict.clear();
  const int64_t depth = doc->depth;
  doc->depth = 0;
  doc->inPrevSection = 1;
  vpp_seek(doc, offset);
  int64_t result = vpp_ParseXrefDict(doc);
  doc->inPrevSection = oldPrev;
  doc->depth = depth;
  doc->xrefStreamDict = std::move(kept);
  return result;
}

// Inflates and un-predicts the stream just read and hands the bytes to the
// object-table entry of the object being read.
int64_t decodeStream(VppDocument* doc, const StreamInfo& info) {
  // Works on a copy of the stream bytes; each filter replaces the data with its output, in the
  // order in which the filters are named. With no filter the bytes pass through as read.
  auto data = std::make_shared<std::vector<uint8_t>>(doc->streamData);
  std::string filters = stripAll(stripAll(stripAll(info.filter, '['), ']'), '/');
  size_t i = 0;
  while (i < filters.size()) {
    while (i < filters.size() && (filters[i] == ' ' || filters[i] == '/' || filters[i] == '\n' || filters[i] == '\r')) ++i;
    size_t j = i;
    while (j < filters.size() && !(filters[j] == ' ' || filters[j] == '/' || filters[j] == '\n' || filters[j] == '\r')) ++j;
    // Nothing but separators was left.
    if (j == i) break;
    std::string name = filters.substr(i, j - i);
    i = j;
    if (name != "FlateDecode") {
      PLOG(LL_CRIT, "codec [" + name + "] is not supported");
      return VPP_FAIL;
    }
    int64_t outLength = 0, result = VPP_FAIL;
    auto inflated = MiniZip_flateDecode(data->data(), static_cast<int64_t>(data->size()), &outLength, &result,
                                        kVppMaxInflated);
    if (!inflated) {
      // A missing output must not be reported as success, whatever result says.
      if (result == 0) result = VPP_FAIL;
      PLOG(LL_WARN, "failed inflating the stream");
      return result;
    }
    *data = std::move(*inflated);
  }
  std::string params = stripAll(stripAll(stripAll(stripAll(info.params, '<'), '>'), ' '), ' ');
  if (!params.empty()) {
    // These values apply to parameters the dictionary does not name; they are the defaults of the
    // PDF format.
    int64_t predictor = 1, colors = 1, bits = 8, columns = 1;
    size_t start = params.find('/');
    while (start != std::string::npos) {
      size_t end = params.find('/', start + 1);
      std::string part = Trim(params.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
      start = end;
      // Each part runs from one slash to the next and splits at its first blank: "Columns 4" gives
      // the key "Columns" and the value 4. A part without a blank has an empty value, which counts
      // as 0.
      size_t blank = part.find_first_of(" \r\n\t");
      std::string key = part.substr(0, blank);
      std::string value = blank == std::string::npos ? "" : Trim(part.substr(blank + 1));
      if (key.empty()) break;
      int64_t number = vpp_textToNumber(value, 10);
      if (key == "Predictor")
        predictor = number;
      else if (key == "Colors")
        colors = number;
      else if (key == "BitsPerComponent")
        bits = number;
      else if (key == "Columns")
        columns = number;
      else
        PLOG(LL_WARN, "Ignoring unsupported DecodeParms parameter [" + key + "]");
    }
    int64_t outLength = 0, error = 0;
    auto decoded = vpp_decodePredictor(predictor, colors, bits, columns, data->data(),
                                       static_cast<int64_t>(data->size()), &outLength, &error);
    if (!decoded) {
      PLOG(LL_CRIT, "failed to decode " + doc->currentKey);
      return VPP_FAIL;
    }
    *data = std::move(*decoded);
  }
  // The entry is created if the table has none under this key yet. It shares ownership of the
  // decoded bytes, and first keeps the value of /First.
  VppXrefEntry& entry = doc->objects[doc->currentKey];
  entry.data = std::move(data);
  entry.dataOwned = 1;
  entry.first = info.first;
  return VPP_OK;
}

}  // namespace

// Reads digits up to the first character that is none in this base: "1F" in base 16 gives 31,
// "12abc" in base 10 gives 12, and "-5" gives 0. Unlike vppDecimal it reports no error, so 0 can
// also mean that there was no number.
int64_t vpp_textToNumber(const std::string& text, int64_t base) {
  if (base < 2 || base > 16) return 0;
  int64_t value = 0;
  for (unsigned char ch : text) {
    int64_t d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      break;
    if (d >= base) break;
    // Saturate: no caller can use a value this large, and the bounds catch it.
    if (value > (INT64_MAX - d) / base) return INT64_MAX;
    value = value * base + d;
  }
  return value;
}

// Reads one dictionary from "<<" to ">>". doc->kind says on entry which dictionary this is and so
// where its values go: 10 trailer, 11 catalog, 12 acroForm, 14 signedBillDict, 16 xrefStreamDict;
// 16 and 17 also collect the stream's values. For each value the kind is switched to that of the
// value and restored afterwards, which lets nested and referenced dictionaries go through this
// same method.
int64_t vpp_parseDictionary(VppDocument* doc, const std::string& name) {
  PLOG(LL_FLOW, "start name:" + name);
  VppDepthGuard depth(doc);
  if (!depth.ok()) return VPP_FAIL;
  for (int i = 0; i < 2; ++i) {
    int64_t c = vpp_readByte(doc);
    if (c != '<') {
      PLOG(LL_WARN, "expected='<' actual='" + charText(c) + "' at offset " + std::to_string(vpp_tell(doc)));
      return VPP_FAIL;
    }
  }
  vpp_skipWhite(doc);
  StreamInfo info;
  while (true) {
    vpp_skipWhite(doc);
    int64_t c = vpp_peekByte(doc);
    if (c == '>') break;
    if (c != '/') {
      PLOG(LL_WARN, "Invalid dictionary, found: '" + charText(c) + "' but expected: '/' at " +
                        std::to_string(vpp_tell(doc)));
      // Skips forward to the next "/" or ">" and resumes there, so stray bytes between entries do
      // not lose the dictionary: in "<< 12 /Size 5 >>" the "12 " is dropped. The last 9 characters
      // are kept, just enough to recognise "endstream"; meeting it or "endobj" means the
      // dictionary was not closed. End of input also arrives here and fails.
      std::string recent;
      while (true) {
        c = vpp_readByte(doc);
        if (c == -1) return VPP_FAIL;
        if (c == '/' || c == '>') {
          vpp_stepBack(doc);
          break;
        }
        recent += static_cast<char>(c);
        if (recent.size() > 9) recent.erase(0, recent.size() - 9);
        if (recent.size() >= 6 && recent.compare(recent.size() - 6, 6, "endobj") == 0) return VPP_FAIL;
        if (recent == "endstream") return VPP_FAIL;
      }
      continue;
    }
    std::string key = vpp_parseDictName(doc);
    if (doc->status) return VPP_FAIL;
    vpp_skipWhite(doc);
    // Kept so that the text of the value can be read again once it has been parsed.
    const int64_t valueStart = vpp_tell(doc);
    const int64_t savedKind = doc->kind, savedFollow = doc->followRefs;
    // Neutral by default: a nested dictionary records nothing and references are stepped over,
    // unless one of the keys below asks for more.
    doc->kind = 9;
    doc->followRefs = 0;
    if (savedKind == 10 || savedKind == 16) {
      if (key == "Root") {
        doc->kind = 11;
        doc->followRefs = 1;
      } else if (key == "Size") {
        doc->kind = 15;
        doc->followRefs = 1;
      } else if (key == "Vantelle") {
        doc->kind = 14;
        doc->followRefs = 1;
        doc->hasSignedBill = 1;
      } else if (key == "Prev") {
        // The kind stays 9, so vpp_parseDictValue stores nothing for it; the offset is taken from
        // lastInteger further down.
        doc->followRefs = 1;
      }
    } else if (savedKind == 11 && key == "AcroForm") {
      doc->kind = 12;
      doc->followRefs = 1;
      doc->hasAcroForm = 1;
    } else if (savedKind == 12 && key == "SigFlags") {
      doc->kind = 13;
      doc->followRefs = 1;
      doc->hasSigFlags = 1;
    }
    int64_t result = vpp_parseDictValue(doc, key);
    // doc->kind and doc->followRefs belong to the enclosing dictionary, so the exits from here on
    // must restore them first.
    auto restore = [&] {
      doc->kind = savedKind;
      doc->followRefs = savedFollow;
    };
    if (result) {
      restore();
      return result;
    }
    // savedKind is tested because doc->kind still describes the value. The value's span is read a
    // second time as text, limited to kVppBufferSize bytes, and then the position returns to the
    // end of the value.
    if (hasKind(savedKind, {10, 11, 12, 14, 16, 17})) {
      const int64_t valueEnd = vpp_tell(doc);
      if (valueEnd - valueStart > kVppBufferSize) {
        PLOG(LL_WARN, "value of " + key + " is longer than " + std::to_string(kVppBufferSize) + " bytes");
        restore();
        return VPP_FAIL;
      }
      std::string text = valueText(vpp_readAt(doc, valueEnd - valueStart, true, valueStart));
      vpp_seek(doc, valueEnd);
      if (savedKind == 16 || savedKind == 17) {
        if (key == "Filter") info.filter = text;
        if (key == "DecodeParms") info.params = text;
        // lastInteger still holds the integer that the value parse just read, as in "/Length 120".
        if (key == "Length") info.length = doc->lastInteger;
        if (key == "First") info.first = doc->lastInteger;
      }
      if (savedKind == 10) {
        // Stored before /Prev is followed, since followPrevTable sets the entries read so far
        // aside and brings them back. A Root that comes after Prev in this trailer overwrites one
        // taken from the older section.
        doc->trailer[key] = text;
        if (key == "Prev") {
          result = followPrevTable(doc, doc->lastInteger);
          // Reading the older section moved the position far away; the remaining keys of this
          // dictionary continue here.
          vpp_seek(doc, valueEnd);
          if (result) {
            PLOG(LL_WARN, "failed to parse Prev xref table");
            restore();
            return result;
          }
        }
      } else if (savedKind == 16) {
        doc->xrefStreamDict[key] = text;
        if (key == "Prev") {
          // The older section is read in the middle of this dictionary. followPrevStream therefore
          // keeps xrefStreamDict aside, and the position is set back afterwards.
          result = followPrevStream(doc, doc->lastInteger);
          vpp_seek(doc, valueEnd);
          if (result) {
            PLOG(LL_WARN, "failed to parse Prev xref stream");
            restore();
            return result;
          }
        }
      } else if (savedKind == 11) {
        doc->catalog[key] = text;
      } else if (savedKind == 12) {
        doc->acroForm[key] = text;
      } else if (savedKind == 14) {
        doc->signedBillDict[key] = text;
        if (key == "Contents") {
          // The offset is where the raw value begins, while the length counts the text after
          // valueText has stripped it.
          doc->contentsOffset = valueStart;
          doc->contentsLength = static_cast<int64_t>(text.size());
        }
      }
    }
    restore();
    vpp_skipWhite(doc);
    // Tolerates the word "def" after a value; another word starting with "d" is put back for the
    // loop to judge.
    if (vpp_peekByte(doc) == 'd') {
      const int64_t at = vpp_tell(doc);
      if (vpp_readKeyword(doc) == "def")
        vpp_skipWhite(doc);
      else
        vpp_seek(doc, at);
    }
  }
  for (int i = 0; i < 2; ++i) {
    int64_t c = vpp_readByte(doc);
    if (c != '>') {
      PLOG(LL_WARN, "expected='>' actual='" + charText(c) + "' at " + std::to_string(vpp_tell(doc)));
      return VPP_FAIL;
    }
  }
  // doc->kind is this dictionary's own again here. A stream is read for kinds 16 and 17 with a
  // positive length; if another word follows, the position is put back so that the caller finds
  // it.
  if (info.length >= 1 && (doc->kind == 16 || doc->kind == 17)) {
    const int64_t at = vpp_tell(doc);
    if (vpp_readKeyword(doc) == "stream") {
      int64_t result = vpp_parseStream(doc, info.length);
      if (result) {
        PLOG(LL_WARN, "failed parsing the stream");
        return result;
      }
      result = decodeStream(doc, info);
      if (result) return result;
    } else {
      vpp_seek(doc, at);
    }
  }
  if (!doc->inPrevSection && doc->kind == 10) return vppSecondShots(doc, 10);
  return VPP_OK;
}

// Tells a plain value from a reference by looking one object ahead. In "/Size 12 /Root" the
// integer is followed by "/", so 12 is the value. In "/Root 12 0 R" a digit follows, so 12 becomes
// the object number, 0 the generation, and an "R" has to come next. Object number 0 does not start
// a reference.
int64_t vpp_parseDictValue(VppDocument* doc, const std::string& key) {
  PLOG(LL_FLOW, "start name:" + key);
  int64_t result = vpp_parseDirObject(doc, key);
  if (result) {
    PLOG(LL_WARN, "vpp_parseDictValue failed");
    return result;
  }
  vpp_skipWhite(doc);
  if (!(vpp_isDigit(vpp_peekByte(doc)) && doc->lastInteger >= 1)) {
    if (doc->followRefs) {
      if (doc->kind == 13) {
        doc->sigFlags = doc->lastInteger;
        // Tests the bit with value 2, which the PDF format calls AppendOnly: flags of 3 already
        // have it, flags of 1 do not.
        if (!(doc->sigFlags & 2)) {
          PLOG(LL_VERB, "Will be updating sigflags value " + std::to_string(doc->sigFlags));
        } else {
          doc->sigFlagsAlreadySet = 1;
          PLOG(LL_VERB, "No need to change sigflags value " + std::to_string(doc->sigFlags));
        }
      } else if (doc->kind == 15 && doc->lastInteger > doc->trailerSize) {
        // Keeps the largest Size met: after 40, an older section's 25 changes nothing.
        doc->trailerSize = doc->lastInteger;
        PLOG(LL_VERB, "Got trailer size value " + std::to_string(doc->trailerSize));
      }
    }
    return VPP_OK;
  }
  // Saved now, because the next parse overwrites lastInteger with the generation.
  const int64_t number = doc->lastInteger;
  result = vpp_parseDirObject(doc, key);
  if (result) {
    PLOG(LL_WARN, "vpp_parseDirObject failed");
    return result;
  }
  vpp_skipWhite(doc);
  int64_t c = vpp_readByte(doc);
  if (c != 'R') {
    PLOG(LL_WARN, "expected='R' actual='" + charText(c) + "' at offset " + std::to_string(vpp_tell(doc)));
    return VPP_FAIL;
  }
  // The reference has been read up to and including its "R", which is enough when nobody wants its
  // target.
  if (!doc->followRefs) return VPP_OK;
  const int64_t generation = doc->lastInteger;
  std::string target;
  bool mandatory = false;
  const std::string ref = std::to_string(number) + " " + std::to_string(generation) + " R";
  switch (doc->kind) {
    case 14:
      doc->signedBillNumber = number;
      doc->signedBillGeneration = generation;
      PLOG(LL_VERB, "Got vantelle reference " + ref);
      target = "Vantelle";
      break;
    case 11:
      // The same number with a lower or equal generation changes nothing; a higher generation or
      // another number replaces the stored root.
      if (doc->rootNumber != number || doc->rootGeneration < generation) {
        doc->rootNumber = number;
        doc->rootGeneration = generation;
      }
      PLOG(LL_VERB, "Got Catalog reference " + ref);
      target = "Catalog";
      break;
    case 12:
      doc->acroFormNumber = number;
      doc->acroFormGeneration = generation;
      PLOG(LL_VERB, "Got AcroForm reference " + ref);
      target = "AcroForm";
      mandatory = true;
      break;
    // For the remaining kinds, such as 13 and 15, a reference is not resolved and their stored
    // values stay as they were.
    default:
      return VPP_OK;
  }
  // doc->kind is still the target's kind during this call.
  return vpp_parseReference(doc, target, number, generation, mandatory);
}

// Reads one object of whatever type its first byte announces and leaves the position behind it.
// For an integer the value and its offset are left in lastInteger and lastIntegerPos.
int64_t vpp_parseDirObject(VppDocument* doc, const std::string& name) {
  PLOG(LL_FLOW, "start name:" + name);
  vpp_skipWhite(doc);
  int64_t c = vpp_peekByte(doc);
  // Cleared first, so a name, string or real number leaves 0 behind and not the integer of an
  // earlier value. Integers inside an array or dictionary can set it again.
  doc->lastInteger = 0;
  doc->lastIntegerPos = 0;
  switch (c) {
    case '<': {
      (void)vpp_readByte(doc);
      // One byte decides between a dictionary "<<" and a hex string such as "<4142>". The step
      // back lets either parser see its own opening bracket.
      int64_t second = vpp_peekByte(doc);
      vpp_stepBack(doc);
      if (second == '<') {
        int64_t result = vpp_parseDictionary(doc, name);
        if (result) return result;
        vpp_skipWhite(doc);
      } else {
        (void)vpp_parseString(doc);
        if (doc->status) {
          PLOG(LL_WARN, "vpp_parseString failed: " + std::to_string(doc->status));
          return doc->status;
        }
      }
      return VPP_OK;
    }
    case '[': {
      int64_t result = vpp_parseArray(doc, name);
      if (result) PLOG(LL_WARN, "vpp_parseArray failed: " + std::to_string(result));
      return result;
    }
    case '(':
      (void)vpp_parseString(doc);
      if (doc->status) PLOG(LL_WARN, "vpp_parseString failed: " + std::to_string(doc->status));
      return doc->status;
    case '/':
      (void)vpp_parseDictName(doc);
      if (doc->status) PLOG(LL_WARN, "vpp_parseDictName failed: " + std::to_string(doc->status));
      return doc->status;
    case 'n': case 't': case 'f': {
      const std::string word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      // Reads exactly as many bytes as the expected word has, so "nul" followed by something else
      // fails.
      std::string got = vpp_readAt(doc, static_cast<int64_t>(word.size()), false, 0);
      if (got != word) {
        PLOG(LL_WARN, "Expected='" + word + "' actual='" + got + "'");
        return VPP_FAIL;
      }
      return VPP_OK;
    }
    // An "R" on its own is accepted as an object and consumed.
    case 'R':
      (void)vpp_readByte(doc);
      return VPP_OK;
    case -1:
      return VPP_FAIL;
    default:
      break;
  }
  if (vpp_isDigit(c) || c == '-' || c == '+' || c == '.') {
    // Collects the longest run of number characters. A sign, point or exponent clears integer, so
    // "-3" and "1.5" are consumed but leave lastInteger at 0.
    const int64_t start = vpp_tell(doc);
    std::string text;
    bool integer = true;
    int64_t ch;
    while ((ch = vpp_readByte(doc)) != -1 &&
           (vpp_isDigit(ch) || ch == '-' || ch == '+' || ch == '.' || ch == 'E' || ch == 'e')) {
      if (!vpp_isDigit(ch)) integer = false;
      text += static_cast<char>(ch);
      if (static_cast<int64_t>(text.size()) > kVppBufferSize) {
        PLOG(LL_WARN, "number longer than " + std::to_string(kVppBufferSize) + " bytes at offset " +
                          std::to_string(start));
        return VPP_FAIL;
      }
    }
    // The loop reads one byte too many to find the end: for "612 " the blank is put back. At the
    // end of input there is none to return.
    if (ch != -1) vpp_stepBack(doc);
    if (integer) {
      int64_t value = 0;
      // An integer beyond 64 bits is an error here and is not cut off, since it may serve as an
      // offset or object number.
      if (!vppDecimal(text, &value)) {
        PLOG(LL_WARN, "integer " + text.substr(0, 40) + " does not fit 64 bits at offset " + std::to_string(start));
        return VPP_FAIL;
      }
      doc->lastInteger = value;
      doc->lastIntegerPos = start;
    }
    return VPP_OK;
  }
  const int64_t at = vpp_tell(doc);
  std::string keyword = vpp_readKeyword(doc);
  if (doc->status) return VPP_FAIL;
  // No keyword could be read, so the byte starts no known object.
  if (keyword.empty()) {
    PLOG(LL_WARN, "Unknown dir object '" + charText(c) + "' at offset " + std::to_string(at));
    return VPP_FAIL;
  }
  // These words close the surrounding object, so they are left unread for the caller.
  if (keyword == "endobj" || keyword == "endstream") vpp_seek(doc, at);
  return VPP_OK;
}
