// The rules of a box's model, and how the model follows the held list and the overlay: a hold adds its rule, a change that leaves the list takes its own along.
#include "sync/pull/modelrules.h"

#include <climits>

#include "sync/pull/boxmodel.h"
#include "sync/pull/overlay.h"

namespace {

const ProviderOrder kBeforeAll{INT64_MIN, INT64_MIN, INT64_MIN};

bool leaves(const ModelRule& r) {
  return (r.kind == ModelRule::Kind::Rename || r.kind == ModelRule::Kind::Elsewhere) && !r.from.empty();
}

}  // namespace

const RuleSet::List* RuleSet::listOf(const std::map<std::string, List>& index, const std::string& key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

void RuleSet::eraseFrom(std::map<std::string, List>& index, const std::string& key, const RuleKey& k) {
  const auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(k);
  if (it->second.empty()) index.erase(it);
}

void RuleSet::add(const RuleKey& key, ModelRule rule, int rowFolder) {
  drop(key);
  if (!rule.subject.empty()) bySubject_[rule.subject].insert(key);
  if (leaves(rule)) byFrom_[rule.from].insert(key);
  if (!rule.to.empty()) byTo_[rule.to].insert(key);
  rules_.emplace(key, Entry{std::move(rule), rowFolder});
}

void RuleSet::drop(const RuleKey& key) {
  const auto it = rules_.find(key);
  if (it == rules_.end()) return;
  const ModelRule& r = it->second.rule;
  if (!r.subject.empty()) eraseFrom(bySubject_, r.subject, key);
  if (leaves(r)) eraseFrom(byFrom_, r.from, key);
  if (!r.to.empty()) eraseFrom(byTo_, r.to, key);
  rules_.erase(it);
}

const ModelRule* RuleSet::firstAfter(const List* list, const ProviderOrder& after, const ProviderOrder* before) const {
  if (!list) return nullptr;
  const auto it = list->upper_bound(RuleKey{after, INT_MAX, INT64_MAX});
  if (it == list->end()) return nullptr;
  const ModelRule& r = at(*it);
  return before && !(r.order < *before) ? nullptr : &r;
}

void RuleSet::settleFolders(const std::string& subject) {
  const List* list = bySubject(subject);
  if (!list) return;
  const Entry* made = nullptr;  // its new entry waiting here, the last in the order
  for (const RuleKey& k : *list)
    if (const Entry& e = rules_.at(k); e.rule.kind == ModelRule::Kind::Creation) made = &e;
  for (const RuleKey& k : *list) {
    Entry& e = rules_.at(k);
    if (e.rule.kind != ModelRule::Kind::Rename) continue;
    e.rule.folder = e.rowFolder >= 0 ? e.rowFolder != 0 : !made || made->rule.folder;
  }
}

void RuleSet::alsoAt(const std::string& path, const RuleKey& key) {
  if (byTo_[path].insert(key).second) also_.emplace_back(path, key);
}

void RuleSet::clearAlso() {
  for (const auto& [path, key] : also_) eraseFrom(byTo_, path, key);
  also_.clear();
}

void BoxModel::load() {
  const HeldListMark held = heldListMark(boxId_);
  const uint64_t kept = overlayVersion(boxId_);
  (void)historyAfter(kBeforeAll);  // reads the history's last rename once
  if (loaded_ && held == heldMark_ && kept == overlayVersion_ && loadedAtRename_ == lastRename_) return;
  const bool heldMoved = !loaded_ || !(held == heldMark_);
  const HeldListMark since = heldMark_;
  const bool first = !loaded_;
  loaded_ = true;
  heldMark_ = held;
  overlayVersion_ = kept;
  loadedAtRename_ = lastRename_;
  rules_.clearAlso();
  std::set<std::string> touched;
  if (heldMoved) loadHeld(first, since, touched);
  loadOverlay(touched);
  for (const std::string& subject : touched) rules_.settleFolders(subject);
  placeMoved();
}

void BoxModel::loadHeld(bool first, const HeldListMark& since, std::set<std::string>& touched) {
  // The rules of the held changes that moved since: a hold costs what it adds.
  std::vector<int64_t> seqs;
  if (first || !heldMovedSince(boxId_, since, seqs)) {
    for (const auto& [seq, key] : heldKeys_) {
      touched.insert(rules_.at(key).subject);
      rules_.drop(key);
    }
    heldKeys_.clear();
    seqs = heldRuleNumbers(boxId_);
  }
  for (const int64_t seq : seqs) {
    if (const auto it = heldKeys_.find(seq); it != heldKeys_.end()) {
      touched.insert(rules_.at(it->second).subject);
      rules_.drop(it->second);
      heldKeys_.erase(it);
    }
    ModelRule r;
    bool rowFolder = false;
    if (!heldRuleOf(boxId_, seq, r, rowFolder)) continue;
    const RuleKey key{r.order, kHeldRule, seq};
    touched.insert(r.subject);
    heldKeys_.emplace(seq, key);
    const int kind = r.kind == ModelRule::Kind::Rename && r.row != 0 ? int(rowFolder) : -1;
    rules_.add(key, std::move(r), kind);
  }
}

void BoxModel::loadOverlay(std::set<std::string>& touched) {
  // The overlay's rules are read anew at every change: what they say depends
  // on the rows they name (where a row elsewhere is here now), and they are
  // few (the overlay's bound).
  for (const RuleKey& key : overlayKeys_) {
    touched.insert(rules_.at(key).subject);
    rules_.drop(key);
  }
  overlayKeys_.clear();
  std::vector<ModelRule> rules;
  overlayRulesOf(boxId_, rules);
  for (size_t i = 0; i < rules.size(); ++i) {
    ModelRule& r = rules[i];
    int rowFolder = -1;
    if (r.kind == ModelRule::Kind::Rename) {
      bool folder = false;
      if (rowOfSubject(r.subject, &folder) != 0) rowFolder = folder;
    }
    const RuleKey key{r.order, kOverlayRule, static_cast<int64_t>(i)};
    touched.insert(r.subject);
    overlayKeys_.push_back(key);
    rules_.add(key, std::move(r), rowFolder);
  }
}

void BoxModel::placeMoved() {
  // A folder or a rename given up here and a row elsewhere are
  // found by where the box names them now too: what the box puts into them
  // names that path.
  std::vector<std::pair<std::string, RuleKey>> moved;
  for (const RuleKey& key : overlayKeys_) {
    const ModelRule& r = rules_.at(key);
    if (((r.kind == ModelRule::Kind::Creation || r.kind == ModelRule::Kind::Rename) && r.givenUp) ||
        r.kind == ModelRule::Kind::Elsewhere)
      if (std::string now = forward(r.to, r.order, r.kind == ModelRule::Kind::Elsewhere ? "" : r.subject);
          now != r.to)
        moved.emplace_back(std::move(now), key);
  }
  for (const auto& [path, key] : moved) rules_.alsoAt(path, key);
}
