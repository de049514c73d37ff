// The record-order tester's own parts: its histories are what members' clients post, and its provider gives only orders a provider can give.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/kelvox.h"
#include "sync/pullorder/orderprovider.h"
#include "sync/pullorder/picks.h"

namespace {

using namespace order;

rc::Gen<Pick> changeGen() {
  return rc::gen::map(rc::gen::tuple(rc::gen::inRange(0, 11), rc::gen::inRange(0, 4), rc::gen::inRange(0, 5),
                                     rc::gen::inRange(0, 2)),
                      [](const std::tuple<int, int, int, int>& t) {
                        return Pick{static_cast<Kind>(std::get<0>(t)), std::get<1>(t), std::get<2>(t), std::get<3>(t), 0};
                      });
}

const char* const kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

History someHistory() {
  EXPECT_EQ(InitCryptoDLL(), 1);
  const int nodes = *rc::gen::inRange(1, 4);
  const Scenario s = PickResolver(nodes, kKey).resolve(*rc::gen::container<std::vector<Pick>>(changeGen()));
  return buildHistory(s, kKey, 1767225600000000LL);
}

// Picks become steps that all act: the history of the steps has a change for each.
RC_GTEST_PROP(OrderHistory, EveryResolvedChangeActs, ()) {
  EXPECT_EQ(InitCryptoDLL(), 1);
  const Scenario s = PickResolver(2, kKey).resolve(*rc::gen::container<std::vector<Pick>>(changeGen()));
  const History h = buildHistory(s, kKey, 1);
  RC_ASSERT(h.timeline.size() == s.steps.size() + 1);  // and the box's start
}

// Each kind's records of one node come with rising numbers and rising times, as the provider numbers them.
RC_GTEST_PROP(OrderHistory, NumbersRiseWithinEachKindAndNode, ()) {
  const History h = someHistory();
  std::map<std::string, int64_t> last;
  int64_t lastMicro = 0;
  for (const Record& r : h.records) {
    const std::string stream = r.table + "|" + std::to_string(r.node);
    RC_ASSERT(r.id > last[stream]);
    RC_ASSERT(r.micro > lastMicro);
    last[stream] = r.id;
    lastMicro = r.micro;
    RC_ASSERT(r.json["id"] == std::to_string(r.id));
  }
}

// A folder's deletion is what a member's client posts: every live row below it first, deepest first, then the folder.
TEST(OrderHistory, AFolderIsDeletedDeepestFirst) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  const Scenario s{2, {newFolder("P"), newFolder("P/D"), newFile("P/D/x.txt"), newFile("P/y.txt"), del("P")}};
  const History h = buildHistory(s, kKey, 1);
  std::vector<std::string> deleted;
  for (const Record& r : h.records)
    if (r.table == "events" && r.json["type"] == "1") deleted.push_back(r.what.substr(r.what.rfind(' ') + 1));
  EXPECT_EQ(deleted, (std::vector<std::string>{"P/y.txt", "P/D/x.txt", "P/D", "P"}));
}

// Whatever a pass's delivery, a reply holds of each stream only the records
// right after the numbers the request names, in their order: a record held
// back holds back the rest of its stream. And asking on brings every record.
RC_GTEST_PROP(OrderProviderRule, RepliesKeepEachStreamInOrderWithoutGaps, ()) {
  const History h = someHistory();
  OrderProvider provider(h);
  provider.releaseAll();
  std::map<std::string, int64_t> known;  // "table|node" -> highest number held
  std::map<std::string, std::vector<int64_t>> streams;
  for (const Record& r : h.records) streams[r.table + "|" + std::to_string(r.node)].push_back(r.id);
  std::mt19937_64 rng;
  size_t got = 0;
  for (int pass = 0; pass < 400 && got < h.records.size(); ++pass) {
    provider.beginPass(deliveryOf(*rc::gen::inRange(0, 50), pass, rng), static_cast<uint64_t>(pass));
    Json request = Json::object();
    for (const char* kind : {"users", "files", "versions", "events"}) {
      Json list = Json::array();
      for (int64_t node = 1; node <= 3; ++node) list.push_back(known[std::string(kind) + "|" + std::to_string(node)]);
      request[kind] = list;
    }
    const Json reply = provider.reply(request);
    std::map<std::string, int64_t> next = known;
    for (const Json& r : reply["records"]) {
      const std::string stream = r["table"].get<std::string>() + "|" + r["nodeId"].get<std::string>();
      const int64_t id = std::stoll(r["id"].get<std::string>());
      const std::vector<int64_t>& ids = streams[stream];
      const auto after = std::upper_bound(ids.begin(), ids.end(), next[stream]);
      RC_ASSERT(after != ids.end());
      RC_ASSERT(*after == id);
      next[stream] = id;
      ++got;
    }
    known = next;
  }
  RC_ASSERT(got == h.records.size());
}

}  // namespace
