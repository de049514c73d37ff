// The box model gives the same answers while a batch is open (the compare's: the history's renames of each path read once, its walks and entries kept) as without one, for every row of a box whose folders were renamed back and forth, with entries renamed on their own and records that came late; and what it kept goes with a write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/events_fixture.h"

namespace {

class ModelBatch : public vt::EventsHome {};

struct Asked {
  int64_t row = 0;
  std::string named;  // the path its record named
  ProviderOrder at;   // its record's place
  std::string subject;
  bool ownRenameAfter = false;
};

std::string entryText(const BoxEntry& e) {
  return std::to_string(static_cast<int>(e.spot)) + "|" + std::to_string(e.row) + "|" + e.here + "|" + e.remote + "|" +
         std::to_string(e.folder);
}

// What the model answers for one row: where its record's path goes with its
// own renames, without them, by its folder's walk, and the entry the box
// names by its folder now.
std::vector<std::string> answers(BoxModel& model, const Asked& a, bool byFolder) {
  const std::string own = model.forward(a.named, a.at, a.subject);
  std::vector<std::string> out{own, model.forward(a.named, a.at), entryText(model.entryNow(BoxModel::parentOf(own)))};
  if (byFolder) out.push_back(model.forwardByFolder(a.named, a.at));
  return out;
}

TEST_F(ModelBatch, AnswersAreTheSameWithABatchOpenAndItsMemoryGoesWithAWrite) {
  for (const char* folder : {"d", "d/s", "d/t", "k"}) post(folder, 0x4000 | 0755);
  for (const char* file : {"d/s/a.txt", "d/s/b.txt", "d/c.txt", "top.txt", "k/m.txt"}) post(file, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const int64_t early = madeAt("d/s") + 1;
  // Renames of folders and of entries below them, back and forth.
  const std::vector<std::vector<std::string>> renames = {
      {"d", "e"}, {"e/s/a.txt", "e/t/a.txt"}, {"e/s", "e/u"}, {"k", "e/k"}, {"e", "d"}, {"d/u/b.txt", "b.txt"}};
  for (const auto& r : renames) {
    event(EVENT_RENAMED, r[0], r[0], r[1]);
    ASSERT_EQ(pull(), 0);
  }
  // Records of a node that lags, placed before those renames, named by the paths of then.
  postLagging("d/s/late", early);
  postLagging("d/late.txt", early + 1, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);

  BoxModel& model = boxModel(creds_.boxId);
  std::vector<Asked> asked;
  for (const std::string& id : rows("select id from files where boxId = " + box() + " and serverId > 0 and name != ''")) {
    Asked a;
    a.row = std::stoll(id);
    const std::string name = one("select name from files where id = " + id);
    a.at = {std::stoll(one("select microTime from files where id = " + id)),
            std::stoll(one("select nodeId from files where id = " + id)),
            std::stoll(one("select serverId from files where id = " + id))};
    a.subject = "f|" + std::to_string(a.at.node) + "|" + std::to_string(a.at.id);
    a.named = model.recordPathOf(a.row, name, a.at);
    ModelRule own;
    std::optional<RuleKey> last;
    a.ownRenameAfter = BoxModel::ownHistoryRename(a.row, BoxModel::OwnRename::FirstAfter, a.at, own) ||
                       model.renameAfterFromLast(a.subject, a.at, last) != nullptr;
    asked.push_back(a);
  }
  ASSERT_GE(asked.size(), 11u);

  ASSERT_EQ(sqlExec("begin immediate"), 0);
  int64_t moved = 0;
  std::vector<std::vector<std::string>> without;
  for (const Asked& a : asked) without.push_back(answers(model, a, false));
  {
    const BoxModel::Batch batch(model);
    // Twice: once filling what the batch keeps, once from it.
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < asked.size(); ++i) {
        std::vector<std::string> want = without[i];
        if (!asked[i].ownRenameAfter) want.push_back(want[0]);
        EXPECT_EQ(answers(model, asked[i], !asked[i].ownRenameAfter), want)
            << asked[i].named << " in round " << round;
      }
    // A write inside the transaction: what the batch kept of the old rows goes.
    const BoxEntry before = model.entryNow("d/t");
    ASSERT_EQ(before.spot, BoxEntry::Spot::Placed);
    ASSERT_EQ(sqlExec("update files set name = 'd/gone' where id = ?", {before.row}), 0);
    EXPECT_EQ(entryText(model.entryNow("d/t")), "3|0|||0") << "nothing is named so now";
    EXPECT_EQ(model.entryNow("d/gone").row, before.row);
    moved = before.row;
  }
  EXPECT_EQ(model.entryNow("d/gone").row, moved);
  ASSERT_EQ(sqlExec("rollback"), 0);
}

}  // namespace
