/*
 * Parses the XML definition of a window into a tree of nodes, refusing elements and attributes its
 * tables do not list. Expat drives a Parser: start() checks an element against its parent and its
 * attributes against their kinds, then hangs it in the tree, and end() steps back to the parent.
 * The first failure stops the parse and leaves status, message and line in the result. Named
 * constants are shared between threads under a mutex and outlive the parses; one has to be set
 * before a definition using it is parsed.
 */
#include "core/xmldialog.h"

#include <expat.h>

#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "core/lang.h"
#include "core/resources.h"

namespace {

// What a value may be written as.
enum class Kind { Text, Int, SizeOrAuto, Id, Flags, Expand, Margin, Align };

// Attributes every element of a layout may carry, and those of each element.
const std::map<std::string, Kind>& commonAttrs() {
  static const std::map<std::string, Kind> m = {
      {"name", Kind::Text},  {"id", Kind::Id},           {"text", Kind::Text},
      {"width", Kind::Int},  {"height", Kind::Int},      {"flags", Kind::Flags},
      {"colspan", Kind::Int}, {"rowspan", Kind::Int},    {"tooltip", Kind::Text},
  };
  return m;
}

struct ElementSpec {
  // Looked up before the common attributes, so an entry here decides the kind when both tables
  // have the name.
  std::map<std::string, Kind> extra;
  // Which children it takes: "" none, "*" layout elements, or one element name.
  std::string children;
  // False: the element takes the attributes in `extra` and no others. A <window> therefore has no
  // id or tooltip.
  bool common = true;
};

const std::map<std::string, ElementSpec>& elements() {
  static const std::map<std::string, ElementSpec> m = [] {
    std::map<std::string, ElementSpec> e;
    e["window"] = {{{"name", Kind::Text},
                    {"text", Kind::Text},
                    {"width", Kind::Int},
                    {"height", Kind::Int},
                    {"minwidth", Kind::SizeOrAuto},
                    {"minheight", Kind::SizeOrAuto},
                    {"maxwidth", Kind::SizeOrAuto},
                    {"maxheight", Kind::SizeOrAuto},
                    {"margin", Kind::Margin},
                    {"flags", Kind::Flags}},
                   "*",
                   false};
    const std::map<std::string, Kind> box = {{"expand", Kind::Expand}, {"spacing", Kind::Int}, {"align", Kind::Align}};
    e["vbox"] = {box, "*"};
    e["hbox"] = {box, "*"};
    e["gridbox"] = {{{"columns", Kind::Int},
                     {"colexpand", Kind::Expand},
                     {"rowexpand", Kind::Expand},
                     {"colspacing", Kind::Int},
                     {"rowspacing", Kind::Int}},
                    "*"};
    e["singlebox"] = {{{"margin", Kind::Margin}, {"expand", Kind::Expand}, {"align", Kind::Align}}, "*"};
    e["frame"] = {{}, "*"};
    e["container"] = {{{"margin", Kind::Margin}}, "*"};
    e["scrollarea"] = {{}, "*"};
    e["splitter"] = {{{"firstmin", Kind::Int}, {"secondmin", Kind::Int}}, "*"};
    e["panel"] = {{}, "tab"};
    e["tab"] = {{}, "*"};
    // These share one table, so min, max and value pass on a button just as on a trackbar.
    for (const char* leaf : {"empty", "text", "string", "button", "checkbox", "option", "editor", "image", "canvas",
                             "progressbar", "scrollbar", "trackbar", "spin"})
      e[leaf] = {{{"min", Kind::Int}, {"max", Kind::Int}, {"value", Kind::Int}}, ""};
    e["combobox"] = {{}, "item"};
    e["item"] = {{{"text", Kind::Text}}, "", false};
    for (const char* list : {"list", "listicon", "tree"}) e[list] = {{}, "column"};
    e["column"] = {{{"text", Kind::Text}, {"width", Kind::Int}}, "", false};
    return e;
  }();
  return m;
}

// One set for windows and widgets alike: the check catches misspelt words, not a window flag put
// on a widget.
const std::set<std::string>& flagWords() {
  static const std::set<std::string> s = {
      // windows
      "sysmenu", "titlebar", "resizable", "minimize", "maximize", "screencentered", "windowcentered", "invisible",
      "borderless", "tool",
      // widgets
      "readonly", "password", "numeric", "center", "right", "border", "vertical", "multiselect", "fullrowselect",
      "alwaysshowselection", "reorder", "gridlines", "checkboxes", "wrap", "default", "toggle", "keyboard",
      "disabled", "bold", "editable"};
  return s;
}

// Guards the map below. constants() does not lock, so its callers take the mutex first.
std::mutex constantsMutex;
// std::less<> lets find() take a string_view without building a string for the lookup.
std::map<std::string, int64_t, std::less<>>& constants() {
  static std::map<std::string, int64_t, std::less<>> m = {{"hk_CtrlAltD", 22}, {"hk_F5", 23}};
  return m;
}

// Takes an optional sign and 1 to 15 digits, with nothing before or after: "-12" gives -12, while
// "", "-" and "12px" fail. On failure `out` is left untouched.
bool parseWholeInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // At most 15 digits keep the value below 10^15, so the sum in the loop cannot overflow an
  // int64_t.
  if (i == s.size() || s.size() - i > 15) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and an empty string gives one empty piece. The
// pieces are views into `s`, which has to outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view w : split(s, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

// The state of one parse, handed to the expat handlers as their user data.
struct Parser {
  XML_Parser xml = nullptr;
  XmlDialog result;
  // The open elements, root first; the last one is the parent of the next element to start.
  std::vector<DialogNode*> stack;
  bool haveRoot = false;
  // The ids taken so far in this definition, with the line that took each, for the duplicate
  // message.
  std::map<int64_t, int64_t> idLines;

  int64_t line() const { return static_cast<int64_t>(XML_GetCurrentLineNumber(xml)); }

  // Keeps the first failure. Expat may still deliver a few events after the stop, and an error
  // raised by those must not replace the message that explains the end.
  void fail(const std::string& message) {
    if (result.status != 0) return;
    result.status = 1;
    result.message = message;
    result.line = line();
    XML_StopParser(xml, XML_FALSE);
  }

  // Checks one attribute value against its kind; resolves ids.
  bool check(DialogNode& node, const std::string& name, const std::string& value, Kind kind) {
    int64_t n = 0;
    switch (kind) {
      case Kind::Text:
        return true;
      case Kind::Int:
        if (parseWholeInt(value, &n)) return true;
        break;
      case Kind::SizeOrAuto:
        if (value == "auto" || parseWholeInt(value, &n)) return true;
        break;
      case Kind::Expand:
        if (value == "no" || value == "yes" || value == "equal" || (parseWholeInt(value, &n) && n > 0)) return true;
        break;
      case Kind::Margin: {
        // One width for all sides or four of them: "5" and "1,2,3,4" pass, "1,2" does not. Spaces
        // are refused too, since each piece must be a whole number.
        auto parts = split(value, ',');
        bool ok = parts.size() == 1 || parts.size() == 4;
        for (std::string_view p : parts) ok = ok && parseWholeInt(p, &n) && n >= 0;
        if (ok) return true;
        break;
      }
      case Kind::Align:
        for (std::string_view w : words(value))
          if (w != "left" && w != "center" && w != "right" && w != "top" && w != "bottom") {
            fail("unknown alignment '" + std::string(w) + "' in attribute " + name);
            return false;
          }
        return true;
      case Kind::Flags:
        for (std::string_view w : words(value))
          if (!flagWords().count(std::string(w))) {
            fail("unknown flag '" + std::string(w) + "' on <" + node.element + ">");
            return false;
          }
        return true;
      case Kind::Id: {
        // "#hk_F5" is looked up as "hk_F5" and gives 23, unless the constant has been set to
        // something else. The number goes into the node now, so a later change of the constant
        // does not reach it.
        if (!value.empty() && value[0] == '#') {
          std::optional<int64_t> c = dialogConstant(std::string_view(value).substr(1));
          if (!c) {
            fail("unknown constant '" + value + "'");
            return false;
          }
          n = *c;
        } else if (!parseWholeInt(value, &n)) {
          break;
        }
        if (n < 0) break;
        // Compares numbers, not spellings: "#hk_F5" and "23" in one definition collide while the
        // constant is 23.
        auto [it, fresh] = idLines.emplace(n, line());
        if (!fresh) {
          fail("duplicate id " + std::to_string(n) + " (first on line " + std::to_string(it->second) + ")");
          return false;
        }
        node.id = n;
        return true;
      }
    }
    fail("attribute " + name + " of <" + node.element + "> has a bad value '" + value + "'");
    return false;
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    std::string element = name;
    auto spec = elements().find(element);
    if (spec == elements().end()) return fail("unknown element <" + element + ">");
    DialogNode* parent = stack.empty() ? nullptr : stack.back();
    if (!parent) {
      if (haveRoot || element != "window") return fail("a definition holds one <window> element, not <" + element + ">");
      haveRoot = true;
    } else {
      const std::string& allowed = elements().at(parent->element).children;
      // The four names excluded here need a parent that asks for them: <item> passes in
      // <combobox>, whose `children` is "item", but not in <vbox>, whose "*" covers layout
      // elements alone. A leaf has "", which matches no element.
      bool layoutChild = allowed == "*" && element != "window" && element != "tab" && element != "item" &&
                         element != "column";
      if (!layoutChild && allowed != element)
        return fail("<" + element + "> cannot stand inside <" + parent->element + ">");
    }
    DialogNode node;
    node.element = element;
    node.line = line();
    // Expat passes names and values in turn, ended by a null pointer.
    for (size_t i = 0; atts[i]; i += 2) {
      std::string key = atts[i], value = atts[i + 1];
      auto kind = spec->second.extra.find(key);
      const std::map<std::string, Kind>& common = commonAttrs();
      auto ck = common.find(key);
      Kind k;
      if (kind != spec->second.extra.end())
        k = kind->second;
      else if (spec->second.common && ck != common.end())
        k = ck->second;
      else
        return fail("unknown attribute " + key + " on <" + element + ">");
      if (!check(node, key, value, k)) return;
      node.attrs.emplace_back(std::move(key), std::move(value));
    }
    // The node joins the tree after its attributes have passed, so a refused element never appears
    // there.
    if (!parent) {
      result.root = std::move(node);
      stack.push_back(&result.root);
    } else {
      // Adding a child may move its earlier siblings in memory, but those are closed and off the
      // stack. The open ancestors stay where they are, so the pointers on the stack remain valid.
      parent->children.push_back(std::move(node));
      stack.push_back(&parent->children.back());
    }
  }

  // The stack can be empty here: when start() refuses the root of "<foo/>", expat may still report
  // its end.
  void end() {
    if (!stack.empty()) stack.pop_back();
  }

  // Whitespace between elements arrives here as well and is let through. `s` is not
  // null-terminated, and the cast keeps UTF-8 bytes above 127 from reaching isspace as negative
  // numbers.
  void text(const XML_Char* s, int len) {
    for (int i = 0; i < len; ++i)
      if (!std::isspace(static_cast<unsigned char>(s[i]))) return fail("text belongs in a text attribute");
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  static_cast<Parser*>(data)->start(name, atts);
}
void XMLCALL onEnd(void* data, const XML_Char*) { static_cast<Parser*>(data)->end(); }
void XMLCALL onText(void* data, const XML_Char* s, int len) { static_cast<Parser*>(data)->text(s, len); }
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // No DTD, so no entity can expand into anything we did not write.
  static_cast<Parser*>(data)->fail("a DOCTYPE is not allowed in a window definition");
}
void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<Parser*>(data)->fail("entity declarations are not allowed in a window definition");
}

}  // namespace

bool DialogNode::has(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return true;
  return false;
}

// The fallback stands for a missing attribute only; one that is present but empty gives the empty
// string.
std::string DialogNode::attr(std::string_view name, std::string_view fallback) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return v;
  return std::string(fallback);
}

// A value that is no number also gives the fallback: minwidth="auto" with a fallback of 100 reads
// as 100.
int64_t DialogNode::intAttr(std::string_view name, int64_t fallback) const {
  int64_t v = 0;
  for (const auto& [k, value] : attrs)
    if (k == name) return parseWholeInt(value, &v) ? v : fallback;
  return fallback;
}

bool DialogNode::flag(std::string_view word) const {
  // Held in a local because words() returns views into it; a temporary would be gone before the
  // loop reads them.
  const std::string flags = attr("flags");
  for (std::string_view w : words(flags))
    if (w == word) return true;
  return false;
}

// Searches depth first, the node itself before its children, and returns the first match. The
// pointer leads into the tree, so it lasts no longer than the nodes do.
const DialogNode* DialogNode::find(std::string_view wanted) const {
  if (attr("name") == wanted && !wanted.empty()) return this;
  for (const DialogNode& c : children)
    if (const DialogNode* f = c.find(wanted)) return f;
  return nullptr;
}

// After a failure the root may hold the part of the tree read so far, so look at the status first.
XmlDialog parseXmlDialog(std::string_view text) {
  Parser p;
  p.xml = XML_ParserCreate("UTF-8");
  if (!p.xml) {
    p.result.status = 1;
    p.result.message = "out of memory";
    return std::move(p.result);
  }
  XML_SetUserData(p.xml, &p);
  XML_SetElementHandler(p.xml, onStart, onEnd);
  XML_SetCharacterDataHandler(p.xml, onText);
  XML_SetStartDoctypeDeclHandler(p.xml, onDoctype);
  XML_SetEntityDeclHandler(p.xml, onEntity);
  XML_Status st = XML_Parse(p.xml, text.data(), static_cast<int>(text.size()), XML_TRUE);
  // Stopping in fail() makes XML_Parse return an error too. Only when no check has failed is the
  // error expat's own, such as a tag that is not closed, and its text and line are used.
  if (st == XML_STATUS_ERROR && p.result.status == 0) {
    p.result.status = 1;
    p.result.message = XML_ErrorString(XML_GetErrorCode(p.xml));
    p.result.line = static_cast<int64_t>(XML_GetCurrentLineNumber(p.xml));
  }
  if (p.result.status == 0 && !p.haveRoot) {
    p.result.status = 1;
    p.result.message = "no <window> element";
    p.result.line = 1;
  }
  // Freed last, because the error code and line above are read from the parser.
  XML_ParserFree(p.xml);
  return std::move(p.result);
}

// Translation comes before parsing, so the line in an error counts lines of the translated text.
XmlDialog loadXmlDialogText(const LangTable& table, std::string_view text, char marker) {
  return parseXmlDialog(translateXmlText(table, text, marker));
}

// The name "main" reads the resource "windows/main.xml". A missing resource comes back as a failed
// XmlDialog, like a parse error.
XmlDialog loadXmlDialog(const LangTable& table, std::string_view name, char marker) {
  std::optional<std::string_view> text = findResource("windows/" + std::string(name) + ".xml");
  if (!text) {
    XmlDialog missing;
    missing.status = 1;
    missing.message = "no window definition '" + std::string(name) + "'";
    return missing;
  }
  return loadXmlDialogText(table, *text, marker);
}

// Adds the constant or replaces its value. Definitions parsed earlier keep the id they were given.
void dialogSetConstant(std::string_view name, int64_t value) {
  std::lock_guard<std::mutex> lock(constantsMutex);
  constants()[std::string(name)] = value;
}

// Returns a copy of the number, so nothing refers to the map once the lock is released.
std::optional<int64_t> dialogConstant(std::string_view name) {
  std::lock_guard<std::mutex> lock(constantsMutex);
  auto it = constants().find(name);
  if (it == constants().end()) return std::nullopt;
  return it->second;
}
