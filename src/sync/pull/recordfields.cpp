/*
 * Two digit readers fail differently: one keeps what it can and falls back to 0, the other turns
 * down the whole text with -1. The record check rests on the strict one; both problem checks
 * return the reason as text.
 */
#include "sync/pull/recordfields.h"

#include <cstdint>

#include "core/safepath.h"
#include "core/strings.h"

int64_t leadingNumber(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  int64_t value = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    // Tested before multiplying, so nothing overflows: after 922337203685477580 a 7 still fits, an
    // 8 gives 0. The lowest negative 64-bit number therefore reads as 0 too.
    if (value > (INT64_MAX - (c - '0')) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

int64_t recordNumberIn(const Json& record, const char* name, int64_t minimum, int64_t maximum) {
  const Json* member = jsonMemberOfType(&record, name, JSON_STRING);
  if (!member) return -1;
  const std::string& text = member->get_ref<const std::string&>();
  // INT64_MAX has 19 digits; leading zeros count towards that length.
  if (text.empty() || text.size() > 19) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    if (value > (INT64_MAX - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value < minimum || value > maximum ? -1 : value;
}

std::string recordNumbersProblem(const Json& record) {
  if (recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE) < 0) return "\"nodeId\" is not a node number";
  if (recordNumberIn(record, "id", 1, INT64_MAX) < 0) return "\"id\" is not a positive number";
  return "";
}

std::string pulledNameProblem(const std::string& name, bool folder) {
  // An empty folder name is accepted here, before the path check sees it.
  if (name.empty()) return folder ? "" : "a file with an empty name";
  if (name.find('\0') != std::string::npos || !isValidBoxPath(name)) return "not a valid path in the box";
  // Every member's client, the journal and the held list keep names as text.
  if (!isUtf8Text(name)) return "a name that is not UTF-8 text";
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    size_t end = slash == std::string::npos ? name.size() : slash;
    // Counts bytes, not characters: "a/bcd" is measured as 1, then 3.
    if (end - start > MAX_COMPONENT) return "a name component over 255 bytes";
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return "";
}
