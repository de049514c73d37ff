// Window definitions: the XML texts under resources/windows/, filled from a
// language table and parsed into a checked tree that the toolkit builds
// windows from. No GTK here, so the parse is tested without a display.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LangTable;

// One element of a definition, attributes in the order written.
struct DialogNode {
  std::string element;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<DialogNode> children;
  int64_t line = 0;
  // The resolved `id` attribute (a number, or a "#name" constant); -1 without one.
  int64_t id = -1;

  bool has(std::string_view name) const;
  std::string attr(std::string_view name, std::string_view fallback = "") const;
  // The attribute read as a whole decimal number; fallback when absent or "auto".
  int64_t intAttr(std::string_view name, int64_t fallback) const;
  // true when the blank-separated `flags` attribute holds the word.
  bool flag(std::string_view word) const;
  // The first element below (or at) this one whose `name` is `name`.
  const DialogNode* find(std::string_view name) const;
};

// The outcome of reading a definition. status 0: `root` is the window
// element; otherwise `message` and `line` say what is wrong and where.
struct XmlDialog {
  int64_t status = 0;
  std::string message;
  int64_t line = 0;
  DialogNode root;
  bool ok() const { return status == 0; }
};

// Parses a filled definition. A DOCTYPE (and with it every entity
// declaration) is refused; so are an unknown element or attribute, a number
// attribute that is not a number, an unknown "#name" constant and an id that
// two elements share, each with the line where it stands.
XmlDialog parseXmlDialog(std::string_view text);

// Fills resources/windows/<name>.xml with the texts of `table` (every
// marker-number-marker placeholder, XML-escaped) and parses the result.
XmlDialog loadXmlDialog(const LangTable& table, std::string_view name, char marker);
// The same for a definition text that the caller already holds.
XmlDialog loadXmlDialogText(const LangTable& table, std::string_view text, char marker);

// Named ids for definitions ("#name" in an id attribute). The main window's
// shortcut menu events are known from the start (hk_CtrlAltD 22, hk_F5 23).
void dialogSetConstant(std::string_view name, int64_t value);
std::optional<int64_t> dialogConstant(std::string_view name);
