// How the box model follows the held list and the overlay: a hold adds its rule, a change that leaves the list takes its own along, and the overlay's rules are read again when it changed.
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/pull/boxmodel.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/modelwalk.h"
#include "sync/pull/overlay.h"

using modelwalk::kBeforeAll;

namespace {

// The subjects whose renames are settled once the rules are read
// (RuleSet::settleFolders): only those a rule added or dropped may change.
void touch(std::set<std::string>& touched, const RuleSet& rules, const ModelRule& rule) {
  if (rules.settles(rule)) touched.insert(rule.subject);
}

}  // namespace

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
  ++rulesRead_;
  rules_.clearAlso();
  std::set<std::string> touched;
  if (heldMoved) loadHeld(first, since, touched);
  loadOverlay(touched);
  for (const std::string& subject : touched) rules_.settleFolders(subject);
  placeMoved();
  ++rulesRead_;  // what a batch kept while the rules were being read goes
}

void BoxModel::loadHeld(bool first, const HeldListMark& since, std::set<std::string>& touched) {
  // The rules of the held changes that moved since: a hold costs what it adds.
  std::vector<int64_t> seqs;
  if (first || !heldMovedSince(boxId_, since, seqs)) {
    for (const auto& [seq, key] : heldKeys_) {
      touch(touched, rules_, rules_.at(key));
      rules_.drop(key);
    }
    heldKeys_.clear();
    heldRenames_.clear();
    seqs = heldRuleNumbers(boxId_);
  }
  HeldRows rows;  // nothing writes while the rules are read
  for (const int64_t seq : seqs) {
    ModelRule r;
    bool rowFolder = false;
    const bool isRule = heldRuleOf(boxId_, seq, r, rowFolder, &rows);
    const int kind = isRule && r.kind == ModelRule::Kind::Rename && r.row != 0 ? int(rowFolder) : -1;
    const RuleKey key{r.order, kHeldRule, seq};
    const auto it = heldKeys_.find(seq);
    // One whose subject's row came or went, and nothing else: its rule takes
    // that row where it is (a flood of one file's changes costs no new index).
    if (isRule && it != heldKeys_.end() && it->second == key && rules_.sameButRow(key, r, kind)) {
      if (kind >= 0) {
        heldRenames_.insert(key);
      } else {
        heldRenames_.erase(key);
      }
      continue;
    }
    if (it != heldKeys_.end()) {
      touch(touched, rules_, rules_.at(it->second));
      rules_.drop(it->second);
      heldRenames_.erase(it->second);
      heldKeys_.erase(it);
    }
    if (!isRule) continue;
    heldKeys_.emplace(seq, key);
    if (kind >= 0) heldRenames_.insert(key);
    rules_.add(key, std::move(r), kind);
    touch(touched, rules_, rules_.at(key));
  }
}

void BoxModel::loadOverlay(std::set<std::string>& touched) {
  // The overlay's rules are read anew at every change: what they say depends
  // on the rows they name (where a row elsewhere is here now), and they are
  // few (the overlay's bound).
  for (const RuleKey& key : overlayKeys_) {
    touch(touched, rules_, rules_.at(key));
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
    overlayKeys_.push_back(key);
    rules_.add(key, std::move(r), rowFolder);
    touch(touched, rules_, rules_.at(key));
  }
}

void BoxModel::placeMoved() {
  // A folder or a rename given up here, a held rename of a row here and a row
  // elsewhere are found by where the box names them now too: what the box
  // puts into them names that path. A held rename's target is moved by a
  // rename of the history after it (one made here while it waits); a held
  // one after it holds back what goes below its target. Those with none of
  // the history after them cost nothing.
  std::vector<std::pair<std::string, RuleKey>> moved;
  const auto place = [&](const RuleKey& key) {
    const ModelRule& r = rules_.at(key);
    if (std::string now = forward(r.to, r.order, r.subject); now != r.to) moved.emplace_back(std::move(now), key);
  };
  for (const RuleKey& key : overlayKeys_) {
    const ModelRule& r = rules_.at(key);
    if (((r.kind == ModelRule::Kind::Creation || r.kind == ModelRule::Kind::Rename) && r.givenUp) ||
        r.kind == ModelRule::Kind::Elsewhere)
      place(key);
  }
  for (const RuleKey& key : heldRenames_) {
    if (!historyAfter(key.order)) break;  // in the provider's order: none after this one has a rename after it
    place(key);
  }
  for (const auto& [path, key] : moved) rules_.alsoAt(path, key);
}
