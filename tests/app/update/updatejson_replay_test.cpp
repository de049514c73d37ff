// The update check's JSON reader over its seed corpus and seeded mutations of it, compared with the general JSON reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "app/update/jsontree_compare.h"
#include "app/update/updatejson.h"
#include "core/log.h"
#include "support/testsupport.h"

namespace updatejson_replay_test {

std::map<std::string, std::string> loadUpdateCorpus() {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(vt::sourceDir() + "/tests/app/update/corpus"))
    if (e.is_regular_file()) out[e.path().filename().string()] = vt::readFile(e.path().string());
  return out;
}

TEST(UpdateJsonCorpus, SeedsParseAsNamedAndBothReadersAgree) {
  setLogLevel(LL_CRIT);  // the general reader warns about the deep seed
  auto corpus = loadUpdateCorpus();
  ASSERT_GE(corpus.size(), 20u);
  for (const auto& [name, text] : corpus) {
    bool ok = name.rfind("ok_", 0) == 0;
    EXPECT_EQ(au_jsonParse(text) != nullptr, ok) << name;
    EXPECT_EQ(updatejson_compare::readersDisagree(text), "") << name;
  }
}

// One random change: a byte replaced, inserted or removed, a piece repeated
// or cut off, or a character of the grammar put in.
std::string mutateUpdateSeed(std::string s, std::mt19937& rng) {
  static const std::string grammar = "{}[]\",:\\ -.eEu0123456789tfnNTx";
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int changes = 1 + static_cast<int>(pick(4));
  for (int c = 0; c < changes; ++c) {
    size_t at = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(pick(256));
        break;
      case 1:
        s.insert(at, 1, grammar[pick(grammar.size())]);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + pick(4));
        break;
      case 3: {
        size_t from = pick(s.size() + 1);
        s.insert(at, s.substr(from, 1 + pick(32)));
        break;
      }
      case 4:
        s.resize(at);
        break;
      default:
        if (at < s.size()) s[at] = grammar[pick(grammar.size())];
        break;
    }
  }
  return s;
}

TEST(UpdateJsonCorpus, SeededMutationsEndCleanlyAndAgreeWithTheGeneralReader) {
  setLogLevel(LL_CRIT);
  auto corpus = loadUpdateCorpus();
  std::vector<std::string> seeds;
  for (const auto& [name, text] : corpus) seeds.push_back(text);
  std::mt19937 rng(20261213);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = mutateUpdateSeed(seeds[static_cast<size_t>(i) % seeds.size()], rng);
    std::string difference = updatejson_compare::readersDisagree(text);
    ASSERT_EQ(difference, "") << "mutation " << i << ": " << text;
    if (au_jsonParse(text)) ++accepted;
  }
  // The mutations reach both sides of the grammar.
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, 19000);
}

}  // namespace updatejson_replay_test
