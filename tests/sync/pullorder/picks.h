// Record-order tests: the generator's picks turned into a scenario's steps, each pick naming its subject by recency (what the steps just before it touched) and each step by the path that subject has then.
#pragma once
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sync/pullorder/history.h"

namespace order {

// Turns drawn numbers into a runnable timeline by walking the picks in order against a growing
// history. Each pick is resolved to a step from the history as it stands, then applied to it, so
// the next pick sees the result. Picks without a fitting subject and steps the builder refuses
// drop out. Held names wait until the walk is over and are filled in last. The history and the
// collected paths outlive a call, so a resolver serves one scenario.
class PickResolver {
 public:
  PickResolver(int nodes, const std::string& boxKey) : nodes_(nodes), builder_(nodes, boxKey, 0) {}

  // The steps the picks make, those left out dropped: a scenario whose every
  // step acts. A file of the user's holds a name the history uses (any of
  // them), so those are given once every path is known.
  Scenario resolve(const std::vector<Pick>& picks) {
    Scenario out;
    out.nodes = nodes_;
    std::vector<size_t> heldNames;
    for (const Pick& p : picks) {
      Step s;
      if (!stepOf(p, s)) continue;
      if (s.kind == Kind::HoldName) {
        // The step keeps its place in the timeline but stays off the builder. The index stays
        // valid because steps are only appended until the names are filled in.
        heldNames.push_back(out.steps.size());
        out.steps.push_back(s);
        continue;
      }
      if (builder_.apply(s)) out.steps.push_back(s);
      // Gathered after every step, so a name can be held before the step that first uses it. The
      // set drops duplicates and sorts, which makes the later choice repeatable for the same
      // picks.
      for (const ModelEntry& e : builder_.now().entries) paths_.insert(e.paths.begin(), e.paths.end());
    }
    paths_.erase("");
    const std::vector<std::string> all(paths_.begin(), paths_.end());
    for (size_t i : heldNames) out.steps[i].path = all.empty() ? "" : nameAt(all, out.steps[i].m);
    // Drops held names that got no path, as when the history made none. This has to follow the
    // filling in, since removing steps shifts the indices in heldNames.
    std::vector<Step> kept;
    for (const Step& s : out.steps)
      if (s.kind != Kind::HoldName || !s.path.empty()) kept.push_back(s);
    out.steps = kept;
    // Until here m carried the pick's number for choosing the path; it has no use afterwards.
    for (Step& s : out.steps) s.m = s.kind == Kind::HoldName ? 0 : s.m;
    return out;
  }

 private:
  const History& h() const { return builder_.now(); }

  // The entries that pass `fits`, the most recently touched first.
  template <typename Fits>
  std::vector<size_t> candidates(Fits fits) const {
    // Indices into the builder's entries; on equal `touched` the stable sort keeps the entries'
    // own order.
    std::vector<size_t> out;
    for (size_t i = 0; i < h().entries.size(); ++i)
      if (fits(h().entries[i])) out.push_back(i);
    std::stable_sort(out.begin(), out.end(),
                     [&](size_t x, size_t y) { return h().entries[x].touched > h().entries[y].touched; });
    return out;
  }
  // Null if nothing fits. The number wraps round the count: 4 among three candidates takes the
  // second most recent. The pointer goes into the builder's entries, so use it before the next
  // apply.
  const ModelEntry* pick(const std::vector<size_t>& c, int sel) const {
    return c.empty() ? nullptr : &h().entries[c[static_cast<size_t>(positive(sel)) % c.size()]];
  }

  // False means the pick has no subject now and is dropped. Reads the history without changing it.
  bool stepOf(const Pick& p, Step& s) const {
    using B = HistoryBuilder;
    // The empty path passes here but not in liveEntry: that folder can receive entries, yet is
    // never itself renamed or deleted.
    auto liveFolder = [](const ModelEntry& e) { return !e.deleted && e.folder; };
    auto liveFile = [](const ModelEntry& e) { return !e.deleted && !e.folder; };
    auto liveEntry = [](const ModelEntry& e) { return !e.deleted && !e.path.empty(); };
    s = Step{};
    s.kind = p.kind;
    if (isChange(p.kind) && p.kind != Kind::Role && p.kind != Kind::Invite) {
      const std::vector<std::string> w = builder_.writers();
      // Needs at least one writer, as their count is the divisor. The owner is written as an empty
      // `who`.
      const std::string& by = w[static_cast<size_t>(positive(p.who)) % w.size()];
      s.who = by == kOwner ? "" : by;
    }
    switch (p.kind) {
      case Kind::NewFolder:
      case Kind::NewFile: {
        // Used without a null check, so the history must hold a live folder at every point.
        const ModelEntry* f = pick(candidates(liveFolder), p.a);
        s.path = B::join(f->path, nameAt(p.kind == Kind::NewFolder ? folderNames() : fileNames(), p.b));
        return true;
      }
      case Kind::NewVersion:
      case Kind::Delete:
      case Kind::ReplaceByFolder:
      case Kind::RemakeFolder:
      case Kind::Stranger: {
        // Delete takes files and folders alike. A Stranger with b = 0 takes only files and gets n
        // = 0; with b = 1 it takes either and gets n = 1.
        const bool files = p.kind == Kind::NewVersion || p.kind == Kind::ReplaceByFolder ||
                           (p.kind == Kind::Stranger && positive(p.b) % 2 == 0);
        const bool folders = p.kind == Kind::RemakeFolder;
        const ModelEntry* e = pick(candidates([&](const ModelEntry& x) {
                                     return liveEntry(x) && (!files || !x.folder) && (!folders || x.folder);
                                   }),
                                   p.a);
        if (!e) return false;
        s.path = e->path;
        s.n = p.kind == Kind::Stranger ? positive(p.b) % 2 : 0;
        return true;
      }
      case Kind::Rename:
      case Kind::RenameIntoFile: {
        const ModelEntry* e = pick(candidates(liveEntry), p.a);
        if (!e) return false;
        s.path = e->path;
        const ModelEntry* f = nullptr;
        if (p.kind == Kind::RenameIntoFile) {
          // The target is a live file other than the subject, so the new path lies beneath
          // something that is no folder.
          f = pick(candidates([&](const ModelEntry& x) { return liveFile(x) && x.path != s.path; }), p.b);
          if (!f) return false;
          s.to = B::join(f->path, B::baseOf(s.path));
        } else if (p.c % 2 == 0) {  // a new name in its folder
          s.to = B::join(B::parentOf(s.path), nameAt(e->folder ? folderNames() : fileNames(), p.b));
        } else {  // into another folder
          // Leaves out the entry itself, whatever lies below it and its present parent, so the
          // move is possible and changes the path.
          f = pick(candidates([&](const ModelEntry& x) {
                     return liveFolder(x) && x.path != s.path && !B::below(x.path, s.path) &&
                            x.path != B::parentOf(s.path);
                   }),
                   p.b);
          if (!f) return false;
          s.to = B::join(f->path, B::baseOf(s.path));
        }
        return true;
      }
      case Kind::Restore: {
        const ModelEntry* e = pick(candidates([](const ModelEntry& x) { return x.deleted && !x.folder; }), p.a);
        if (!e) return false;
        s.path = e->path;
        return true;
      }
      case Kind::Role: {
        std::vector<std::string> others;
        for (const ModelMember& m : h().members)
          if (m.email != kOwner && m.email != kMe && m.email != kFlooder) others.push_back(m.email);
        if (others.empty()) return false;
        s.path = nameAt(others, p.a);
        s.n = 1 + positive(p.b) % 4;
        return true;
      }
      case Kind::Invite:
        s.path = nameAt(inviteePool(), p.a);
        return true;
      case Kind::Pass:
        // n is an index into advanceSeconds, not a time; m picks the delivery, with 0 for whole
        // and in order.
        s.n = positive(p.a) % static_cast<int>(advanceSeconds().size());
        s.m = positive(p.b);
        s.k = positive(p.c) % 3;
        return true;
      case Kind::Lag: {
        static const std::vector<std::string> tables{"users", "files", "versions", "events"};
        // Spelled as the provider keys its streams, with nodes counted from 1: with two nodes, b =
        // 2 gives node 1.
        s.path = nameAt(tables, p.a) + "|" + std::to_string(positive(p.b) % nodes_ + 1);
        s.n = positive(p.c) % 4 + 1;
        return true;
      }
      case Kind::Unwritable: {
        const ModelEntry* f = pick(candidates([](const ModelEntry& x) { return !x.deleted && x.folder && !x.path.empty(); }),
                                   p.a);
        if (!f) return false;
        s.path = f->path;
        // Remainders 0 to 3 give 1 to 4, and remainder 4 gives 0.
        s.n = positive(p.b) % 5 == 4 ? 0 : positive(p.b) % 5 + 1;  // now and then past the hold bound
        return true;
      }
      case Kind::HoldName:
        s.m = positive(p.a);  // which of the history's paths: given once all are known
        s.n = positive(p.b) % 5 + 1;
        return true;
      case Kind::Kill:
        // Here path carries a crash point's name, not a place in the box.
        s.path = nameAt(crashPoints(), p.a);
        s.n = positive(p.b) % 5 + 1;
        return true;
      case Kind::OrphanVersion:
        s.n = positive(p.a) % 16;
        return true;
      default:  // Restart, Resend, Flood
        return true;
    }
  }

  int nodes_;
  HistoryBuilder builder_;
  std::set<std::string> paths_;
};

}  // namespace order
