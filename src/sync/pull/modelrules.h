// The rules of one box's model (see ModelRule) in the provider's order, found by their subject, by the path a rename or a row elsewhere leaves and by the path each gives: added and dropped one at a time as the held list and the overlay change, so that a change of either costs what it adds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/pull/modelrule.h"

// Where a rule stands among the rules: its place in the provider's order,
// then the held list's before the overlay's, then by its number there.
struct RuleKey {
  ProviderOrder order;
  int source = 0;  // kHeldRule or kOverlayRule
  int64_t id = 0;  // the held change's number, or the overlay rule's
  auto operator<=>(const RuleKey&) const = default;
};
inline constexpr int kHeldRule = 0;
inline constexpr int kOverlayRule = 1;

// The rules of one subject or path in order. Most hold one: that one is kept
// in place, so that a box with many thousands of rules costs no node of a
// tree for each of them beside the one that finds the list. A few are kept
// side by side; many (a flood of one file's changes) in a tree, so that one
// added or dropped costs no move of all the others.
class RuleList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RuleKey;
    using difference_type = std::ptrdiff_t;
    using pointer = const RuleKey*;
    using reference = const RuleKey&;
    Iterator() = default;
    explicit Iterator(const RuleKey* at) : at_(at) {}
    explicit Iterator(std::set<RuleKey>::const_iterator it) : it_(it) {}
    const RuleKey& operator*() const { return at_ ? *at_ : *it_; }
    const RuleKey* operator->() const { return &**this; }
    Iterator& operator++() {
      if (at_) {
        ++at_;
      } else {
        ++it_;
      }
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_ && (at_ || it_ == other.it_); }

   private:
    const RuleKey* at_ = nullptr;
    std::set<RuleKey>::const_iterator it_;
  };

  Iterator begin() const { return many_.empty() ? Iterator(first()) : Iterator(many_.begin()); }
  Iterator end() const { return many_.empty() ? Iterator(first() + size_) : Iterator(many_.end()); }
  bool empty() const { return size_ == 0; }
  // false when it holds that one already (or not, for erase).
  bool insert(const RuleKey& key);
  bool erase(const RuleKey& key);
  // The first after `key`, or end().
  Iterator upper_bound(const RuleKey& key) const;
  // The first at `key` or after it, or end().
  Iterator lower_bound(const RuleKey& key) const;
  // The last before `key` (the last of all, without), or nullptr.
  const RuleKey* lastBelow(const RuleKey* key = nullptr) const;

 private:
  // Side by side up to kSideBySide; once in a tree, back side by side at kFew.
  static constexpr size_t kSideBySide = 64;
  static constexpr size_t kFew = 16;
  const RuleKey* first() const { return size_ <= 1 ? &one_ : more_.data(); }
  size_t size_ = 0;
  RuleKey one_;                // while it holds one
  std::vector<RuleKey> more_;  // while it holds a few
  std::set<RuleKey> many_;     // while it holds many
};

class RuleSet {
 public:
  using List = RuleList;

  // `rowFolder`: a rename's row here is a folder (1) or not (0); -1 when it has no row.
  void add(const RuleKey& key, ModelRule rule, int rowFolder);
  void drop(const RuleKey& key);
  // Gives the rule at `key` the row of `rule` (and `rowFolder`, as add takes
  // it) when nothing else of the two differs; false, and nothing changed,
  // when more differs or there is none.
  bool sameButRow(const RuleKey& key, const ModelRule& rule, int rowFolder);
  const ModelRule& at(const RuleKey& key) const { return rules_.at(key).rule; }
  bool empty() const { return rules_.empty(); }

  const List* bySubject(const std::string& subject) const { return listOf(bySubject_, subject); }
  const List* byFrom(const std::string& path) const { return listOf(byFrom_, path); }
  const List* byTo(const std::string& path) const { return listOf(byTo_, path); }
  // The first rule of `list` after `at` in the provider's order, and before
  // `before` when given; nullptr when none.
  const ModelRule* firstAfter(const List* list, const ProviderOrder& at, const ProviderOrder* before = nullptr) const;
  // The rules of `subject` of one kind, in the provider's order (nullptr
  // when none): a question about a subject's last rename before a place,
  // or its first deletion after one, is a lookup, not a walk along a flood
  // of its other changes.
  const List* ofKind(const std::string& subject, ModelRule::Kind kind) const;
  // Of `list`: the first rule at `at` or after it; nullptr when none.
  const RuleKey* firstFrom(const List* list, const ProviderOrder& at) const;
  // Of `list`: the first rule at the latest place before `before` (of all,
  // without); nullptr when none.
  const RuleKey* latestBefore(const List* list, const ProviderOrder* before = nullptr) const;
  // Whether a rule of `subject` was given up at the hold bound.
  bool givenUpOf(const std::string& subject) const { return givenUp_.count(subject) != 0; }

  // Only a folder takes what lies below its path along: a rename counts as a
  // folder's by its row here, or with no row by its subject's new entry
  // waiting here (a folder or not), or else as a folder's. A rename is
  // settled as it is added; its subject's all when that new entry comes or goes.
  void settleFolders(const std::string& subject);
  // Whether adding or dropping `rule` may change what settleFolders gives
  // its subject's other renames: it is the new entry they go by.
  bool settles(const ModelRule& rule) const;
  // The rule is found by `path` too (where the box names what it gave now),
  // until the next clearAlso.
  void alsoAt(const std::string& path, const RuleKey& key);
  void clearAlso();

 private:
  struct Entry {
    ModelRule rule;
    int rowFolder = -1;
  };
  static const List* listOf(const std::map<std::string, List>& index, const std::string& key);
  static void eraseFrom(std::map<std::string, List>& index, const std::string& key, const RuleKey& k);
  // Whether a rename of `subject` with this row counts as a folder's (see settleFolders).
  bool renamesAFolder(const std::string& subject, int rowFolder) const;

  std::map<RuleKey, Entry> rules_;
  std::map<std::string, List> bySubject_, byFrom_, byTo_;
  // Each subject's rules by kind (its new entries waiting here among them:
  // the last is the one its renames go by).
  std::map<std::pair<std::string, int>, List> byKind_;
  // How many of each subject's rules were given up at the bound.
  std::map<std::string, size_t> givenUp_;
  std::vector<std::pair<std::string, RuleKey>> also_;
};
