// The rules of a box's model from the held list and the overlay, found by subject and by the paths they leave and take.
#include "sync/pull/modelrules.h"

#include <algorithm>
#include <climits>

#include "sync/pull/modelwalk.h"

using modelwalk::kBeforeAll;


namespace {

// add and drop both ask this, so a rule leaves byFrom_ exactly when it entered it; a deletion or a
// new entry has no place there even with `from` set.
bool leaves(const ModelRule& r) {
  return (r.kind == ModelRule::Kind::Rename || r.kind == ModelRule::Kind::Elsewhere) && !r.from.empty();
}

}  // namespace

// A non-empty many_ is what marks the tree form; otherwise first() picks one_ or more_ by size_,
// so size_ changes only after the keys are in place.
bool RuleList::insert(const RuleKey& key) {
  if (!many_.empty()) {
    if (!many_.insert(key).second) return false;
    ++size_;
    return true;
  }
  const RuleKey* at = std::lower_bound(first(), first() + size_, key);
  if (at != first() + size_ && *at == key) return false;
  // The 65th key moves the list to the tree. The duplicate check came first, so a key already
  // among the 64 does not cause the move.
  if (size_ == kSideBySide) {
    many_.insert(more_.begin(), more_.end());
    many_.insert(key);
    std::vector<RuleKey>().swap(more_);
  } else if (size_ == 0) {
    one_ = key;
  } else {
    // first() still points at one_ here because size_ is still 1, so `at - first()` gives 0 or 1,
    // the new key's index in more_ as well.
    if (size_ == 1) more_.assign(1, one_);
    more_.insert(more_.begin() + (at - first()), key);
  }
  ++size_;
  return true;
}

bool RuleList::erase(const RuleKey& key) {
  if (!many_.empty()) {
    if (many_.erase(key) == 0) return false;
    // Going back at 16 and not at 64 keeps a list whose size swings around 64 from being copied at
    // each change.
    if (--size_ == kFew) {
      more_.assign(many_.begin(), many_.end());
      many_.clear();
    }
    return true;
  }
  const RuleKey* at = std::lower_bound(first(), first() + size_, key);
  if (at == first() + size_ || !(*at == key)) return false;
  if (size_ > 1) {
    more_.erase(more_.begin() + (at - first()));
    // size_ is still the count before the erase: of two keys one is left, and it must be in one_,
    // where first() looks once size_ is 1.
    if (size_ == 2) {
      one_ = more_.front();
      std::vector<RuleKey>().swap(more_);
    }
  }
  --size_;
  return true;
}

RuleList::Iterator RuleList::upper_bound(const RuleKey& key) const {
  if (!many_.empty()) return Iterator(many_.upper_bound(key));
  return Iterator(std::upper_bound(first(), first() + size_, key));
}

RuleList::Iterator RuleList::lower_bound(const RuleKey& key) const {
  if (!many_.empty()) return Iterator(many_.lower_bound(key));
  return Iterator(std::lower_bound(first(), first() + size_, key));
}

const RuleKey* RuleList::lastBelow(const RuleKey* key) const {
  if (!many_.empty()) {
    const auto it = key ? many_.lower_bound(*key) : many_.end();
    return it == many_.begin() ? nullptr : &*std::prev(it);
  }
  const RuleKey* at = key ? std::lower_bound(first(), first() + size_, *key) : first() + size_;
  return at == first() ? nullptr : at - 1;
}

const RuleSet::List* RuleSet::listOf(const std::map<std::string, List>& index, const std::string& key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

// A list that becomes empty goes with its path or subject, so the index does not grow with names
// no rule uses any more.
void RuleSet::eraseFrom(std::map<std::string, List>& index, const std::string& key, const RuleKey& k) {
  const auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(k);
  if (it->second.empty()) index.erase(it);
}

void RuleSet::add(const RuleKey& key, ModelRule rule, int rowFolder) {
  // A rule already at `key` goes first with its index entries; emplace below would otherwise keep
  // the old rule under the new one's entries.
  drop(key);
  if (!rule.subject.empty()) {
    bySubject_[rule.subject].insert(key);
    byKind_[{rule.subject, static_cast<int>(rule.kind)}].insert(key);
    if (rule.givenUp) ++givenUp_[rule.subject];
  }
  if (leaves(rule)) byFrom_[rule.from].insert(key);
  if (!rule.to.empty()) byTo_[rule.to].insert(key);
  if (rule.kind == ModelRule::Kind::Rename && !rule.subject.empty())
    rule.folder = renamesAFolder(rule.subject, rowFolder);
  rules_.emplace(key, Entry{std::move(rule), rowFolder});
}

// The entries are found again from the stored rule's own fields, so those must not change while it
// is in the set. Paths from alsoAt are not removed here: clearAlso has to run first, as
// BoxModel::load does, or byTo_ would name a key for which at() throws.
void RuleSet::drop(const RuleKey& key) {
  const auto it = rules_.find(key);
  if (it == rules_.end()) return;
  const ModelRule& r = it->second.rule;
  if (!r.subject.empty()) {
    eraseFrom(bySubject_, r.subject, key);
    const auto kind = byKind_.find({r.subject, static_cast<int>(r.kind)});
    if (kind != byKind_.end() && kind->second.erase(key) && kind->second.empty()) byKind_.erase(kind);
    // The count falls only for a given-up rule: with two of them, dropping one leaves 1 and
    // givenUpOf still true, dropping the other removes the entry.
    if (const auto given = givenUp_.find(r.subject); r.givenUp && given != givenUp_.end() && --given->second == 0)
      givenUp_.erase(given);
  }
  if (leaves(r)) eraseFrom(byFrom_, r.from, key);
  if (!r.to.empty()) eraseFrom(byTo_, r.to, key);
  rules_.erase(it);
}

bool RuleSet::sameButRow(const RuleKey& key, const ModelRule& rule, int rowFolder) {
  const auto it = rules_.find(key);
  if (it == rules_.end()) return false;
  ModelRule& r = it->second.rule;
  // A new entry is refused because its `folder` is not compared here, and its subject's renames
  // may go by it. What is compared covers all that the indexes are built from, so they stay as
  // they are.
  if (r.kind != rule.kind || r.kind == ModelRule::Kind::Creation || r.order != rule.order || r.subject != rule.subject ||
      r.from != rule.from || r.to != rule.to || r.givenUp != rule.givenUp)
    return false;
  r.row = rule.row;
  r.folder = rule.folder;
  it->second.rowFolder = rowFolder;
  if (r.kind == ModelRule::Kind::Rename && !r.subject.empty()) r.folder = renamesAFolder(r.subject, rowFolder);
  return true;
}

const ModelRule* RuleSet::firstAfter(const List* list, const ProviderOrder& after, const ProviderOrder* before) const {
  if (!list) return nullptr;
  // The highest source and id put the bound behind all rules at `after`: with a held and an
  // overlay rule there, both are skipped.
  const auto it = list->upper_bound(RuleKey{after, INT_MAX, INT64_MAX});
  if (it == list->end()) return nullptr;
  const ModelRule& r = at(*it);
  return before && !(r.order < *before) ? nullptr : &r;
}

const RuleSet::List* RuleSet::ofKind(const std::string& subject, ModelRule::Kind kind) const {
  const auto it = byKind_.find({subject, static_cast<int>(kind)});
  return it == byKind_.end() ? nullptr : &it->second;
}

const RuleKey* RuleSet::firstFrom(const List* list, const ProviderOrder& at) const {
  if (!list) return nullptr;
  // The lowest source and id put the bound ahead of the rules at `at`, so these count too.
  const auto it = list->lower_bound(RuleKey{at, INT_MIN, INT64_MIN});
  return it == list->end() ? nullptr : &*it;
}

const RuleKey* RuleSet::latestBefore(const List* list, const ProviderOrder* before) const {
  if (!list) return nullptr;
  const RuleKey bound{before ? *before : ProviderOrder{}, INT_MIN, INT64_MIN};
  // This is the last rule of the latest place, and firstFrom then goes back to that place's first:
  // with held changes 3 and 4 at one place, lastBelow gives 4 and the result is 3.
  const RuleKey* last = list->lastBelow(before ? &bound : nullptr);
  return last ? firstFrom(list, last->order) : nullptr;
}

bool RuleSet::renamesAFolder(const std::string& subject, int rowFolder) const {
  if (rowFolder >= 0) return rowFolder != 0;
  // Its new entry waiting here, the last in the order.
  const List* made = ofKind(subject, ModelRule::Kind::Creation);
  const RuleKey* last = made ? made->lastBelow() : nullptr;
  // With neither a row nor a new entry to tell, it counts as a folder's.
  return !last || rules_.at(*last).rule.folder;
}

// Only `folder` is written, which no index or key depends on, so the list can be walked meanwhile.
void RuleSet::settleFolders(const std::string& subject) {
  const List* list = bySubject(subject);
  if (!list) return;
  for (const RuleKey& k : *list) {
    Entry& e = rules_.at(k);
    if (e.rule.kind == ModelRule::Kind::Rename) e.rule.folder = renamesAFolder(subject, e.rowFolder);
  }
}

// Without a rename of the subject there is nothing to settle: one added later looks up the new
// entry itself in add.
bool RuleSet::settles(const ModelRule& rule) const {
  if (rule.kind != ModelRule::Kind::Creation) return false;
  const List* list = bySubject(rule.subject);
  if (!list) return false;
  for (const RuleKey& k : *list)
    if (at(k).kind == ModelRule::Kind::Rename) return true;
  return false;
}

void RuleSet::alsoAt(const std::string& path, const RuleKey& key) {
  // Only an entry really added is noted: if `path` is the rule's own target, insert gives false,
  // and clearAlso will not take away the entry add made.
  if (byTo_[path].insert(key)) also_.emplace_back(path, key);
}

void RuleSet::clearAlso() {
  for (const auto& [path, key] : also_) eraseFrom(byTo_, path, key);
  also_.clear();
}
