// Log lines of the PDF reader: every one names the source "pdfparser".
#pragma once
#include <string>

#include "core/log.h"

#define PLOG(level, message)                                                          \
  do {                                                                                \
    if (isLogLevel(level)) logMsg((level), logPrefix(__func__, "pdfparser", __LINE__) + (message)); \
  } while (0)

// Decimal value of a run of digits; false when it is empty, holds another byte
// or does not fit in 63 bits.
bool vppDecimal(const std::string& text, int64_t* value);

struct VppDocument;
// Counts one more cross-reference section starting at `offset`; false (with a
// WARN line) when the document has too many or names an offset twice.
bool vppEnterSection(VppDocument* doc, int64_t offset);
// Raises maxObject to `number`; false (with a WARN line) beyond the object limit.
bool vppNoteObject(VppDocument* doc, int64_t number);
// The object table's bound for this document (a few entries per byte of the
// source: compressed sections must not turn a small file into a huge table),
// and whether one more entry fits (false with a WARN line).
int64_t vppEntryLimit(const VppDocument* doc);
bool vppRoomForEntry(VppDocument* doc);
