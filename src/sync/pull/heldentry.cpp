// A stored entry of the held list read into the change the hold rule sees: one pass over its text that keeps only what the index needs (the record's other fields and the texts for the user stay in the text), so that loading a list of many thousands builds and frees no document per entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/pull/heldstate.h"
#include "sync/pull/pulledform.h"
#include "sync/pull/recordfields.h"

namespace {

// One value met in the text: a number (a boolean counts as 0 or 1, as the
// document's conversions count it), a boolean, a text, or another.
struct Value {
  bool number = false;
  bool integral = false;
  bool boolean = false;
  int64_t n = 0;
  const std::string* text = nullptr;
  std::string textOr(const char* otherwise) const { return text ? *text : std::string(otherwise); }
};

// The members of an entry the index needs, read as the text goes by: those
// of the entry itself, three of its record (its place in the provider's
// order), its wait's and its paths.
class EntryReader : public nlohmann::json_sax<Json> {
 public:
  explicit EntryReader(HeldChange& out) : c_(out) {}

  bool null() override { return scalar(Value{}); }
  bool boolean(bool v) override { return scalar(Value{true, true, true, v ? 1 : 0, nullptr}); }
  bool number_integer(number_integer_t v) override { return scalar(Value{true, true, false, v, nullptr}); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Value{true, true, false, static_cast<int64_t>(v), nullptr});
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Value{true, false, false, static_cast<int64_t>(v), nullptr});
  }
  bool string(string_t& v) override { return scalar(Value{false, false, false, 0, &v}); }
  bool binary(binary_t&) override { return scalar(Value{}); }
  bool key(string_t& k) override {
    (depth_ == 1 ? key_ : inner_) = k;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1) {
      in_ = key_ == "record" ? In::Record : key_ == "wait" ? In::Wait : In::Other;
      if (in_ == In::Record) hasRecord_ = true;
      if (in_ == In::Wait) wait_ = Wait{}, wait_.object = true;
    }
    return ++depth_ <= JSON_MAX_DEPTH;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) {
      in_ = key_ == "paths" ? In::Paths : In::Other;
      if (in_ == In::Paths) paths_.clear();
    }
    return ++depth_ <= JSON_MAX_DEPTH;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Whether the entry names its kind (an earlier program's does not), and has its record.
  bool hasKind() const { return hasKind_; }
  bool hasRecord() const { return hasRecord_; }
  const std::string& path() const { return path_; }
  // What the members read give together.
  void finish() {
    if (hasKind_) c_.paths = std::move(paths_);
    c_.waits = wait_.object ? held::waitsTextOf(wait_.table, wait_.node, wait_.id, wait_.email,
                                                wait_.hasFolder ? &wait_.folder : nullptr)
                            : "";
    c_.next = behind_ ? 0 : hasNext_ ? next_ : 1;
  }

 private:
  enum class In { Other, Record, Wait, Paths };
  struct Wait {
    bool object = false;
    std::string table, email, folder;
    bool hasFolder = false;
    int64_t node = 0, id = 0;
  };

  bool close() {
    if (--depth_ == 1) in_ = In::Other;
    return true;
  }
  bool scalar(const Value& v) {
    if (depth_ == 1) top(v);
    else if (depth_ == 2 && in_ == In::Record && v.text) recordMember(*v.text);
    else if (depth_ == 2 && in_ == In::Wait) waitMember(v);
    else if (depth_ == 2 && in_ == In::Paths && v.text) paths_.push_back(*v.text);
    return true;
  }

  void top(const Value& v) {
    const std::string& k = key_;
    if (k == "subject") c_.subject = v.textOr("");
    else if (k == "kind") {
      hasKind_ = v.integral && !v.boolean;
      c_.kind = static_cast<ChangeKind>(static_cast<int>(v.n));
    } else if (k == "bucket") c_.bucket = v.textOr("?");
    else if (k == "since") c_.since = v.n;
    else if (k == "tries") c_.tries = v.n;
    else if (k == "historyOnly") c_.historyOnly = v.boolean && v.n != 0;
    else if (k == "nameHeld") c_.nameHeld = v.boolean && v.n != 0;
    else if (k == "unmade") c_.noClientMakes = v.boolean && v.n != 0;
    else if (k == "behind") behind_ = v.boolean && v.n != 0;
    else if (k == "next") hasNext_ = true, next_ = v.n;
    else if (k == "cause") c_.cause = v.textOr("");
    else if (k == "here") c_.here = v.textOr("");
    else if (k == "from") c_.from = v.textOr("");
    else if (k == "to") c_.to = v.textOr("");
    else if (k == "path") path_ = v.textOr("");
    else if (k == "record") hasRecord_ = false;
    else if (k == "wait") wait_ = Wait{};
  }
  void recordMember(const std::string& text) {
    if (inner_ == "microTime") c_.order.microTime = leadingNumber(text);
    else if (inner_ == "nodeId") c_.order.node = leadingNumber(text);
    else if (inner_ == "id") c_.order.id = leadingNumber(text);
  }
  void waitMember(const Value& v) {
    if (inner_ == "table") wait_.table = v.textOr("");
    else if (inner_ == "email") wait_.email = v.textOr("");
    else if (inner_ == "folder") wait_.hasFolder = true, wait_.folder = v.textOr("");
    else if (inner_ == "node") wait_.node = v.n;
    else if (inner_ == "id") wait_.id = v.n;
  }

  HeldChange& c_;
  int depth_ = 0;
  In in_ = In::Other;
  std::string key_, inner_;
  bool hasKind_ = false, hasRecord_ = false, behind_ = false, hasNext_ = false;
  int64_t next_ = 0;
  std::string path_;
  std::vector<std::string> paths_;
  Wait wait_;
};

}  // namespace

namespace held {

bool changeOf(int64_t seq, const std::string& key, std::string_view text, HeldChange& c) {
  // The program's own entries are plain JSON; any other text is read by the library's reader.
  const auto read = [&](bool plain) {
    c = HeldChange{};
    c.seq = seq;
    c.key = key;
    c.bucket = "?";
    EntryReader reader(c);
    if (!(plain ? jsonReadPlain(text, reader) : Json::sax_parse(text, &reader))) return false;
    reader.finish();
    if (!reader.hasKind() && reader.hasRecord()) {
      // An entry of an earlier program without its kind: read from its record.
      const JsonDoc e = jsonParse(text);
      if (const Json* record = e ? jsonMemberOfType(e.get(), "record", JSON_OBJECT) : nullptr)
        c.kind = readPulledRecord(0, "", jsonGetString(e.get(), "table", ""), *record, false).kind;
      if (!reader.path().empty()) c.paths.push_back(reader.path());
    }
    return true;
  };
  return read(true) || read(false);
}

}  // namespace held
