// The update check's rules without network or windows: which entry is offered, the signature of the information, the deny file, the package type and the end after the hand-over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/update/autoupdate.h"
#include "core/log.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/rsa.h"
#include "sdk/session.h"
#include "support/testsupport.h"

namespace autoupdate_test {

// 64 characters is the length of a sha-256 in hex. The choice of an entry looks at the form of the
// hash, as no package is at hand to compare it with.
const std::string kSha(64, 'a');

// The extra text follows the url's closing quote directly, so it must begin with its own comma.
// Replacing it lets a case drop or spoil the hash and the size while the other members stay valid.
std::string entryJson(const std::string& version, const std::string& requires_, const std::string& url,
                      const std::string& extra = R"(, "sha256": ")" + std::string(64, 'a') + R"(", "size": "1000")") {
  return R"({"version": ")" + version + R"(", "requires": ")" + requires_ + R"(", "url": ")" + url + "\"" + extra + "}";
}

const std::string kDeb = "https://update.vantoro.test/pkg/vantoro_1.5.4_amd64.deb";

TEST(UpdateChoice, EntriesSuitableForTheRunningVersionAndThisComputer) {
  // The table's version cases are relative to this value and must be revisited when it changes.
  // The leading space is part of it and does not disturb the comparison.
  ASSERT_EQ(std::string(SESSION_APP_VERSION), " 1.5.3-4343");
  // The requirement is what this computer offers: an entry needing 2.19 is refused on 2.18, while
  // an equal 2.18 is enough. In the version, 1.5.3.5000 beats 1.5.3-4343 because 5000 is above
  // 4343. The url must be https and end in a plain file name with the ending of the package type,
  // and a query such as ?x=1 does not count as part of that name.
  struct Case {
    std::string entry;
    std::string requirement;
    std::string packageType;
    bool suitable;
  } cases[] = {
      {entryJson("1.5.3-4343", "", kDeb), "2.36", "linux deb", false},  // the running version
      {entryJson("1.5.4", "", kDeb), "2.36", "linux deb", true},
      {entryJson("V1.5.4", "", kDeb), "2.36", "linux deb", true},
      {entryJson("1.5.3.5000", "", kDeb), "2.36", "linux deb", true},  // the build number is the fourth field
      {entryJson("1.5.2", "", kDeb), "2.36", "linux deb", false},
      {entryJson("1.5.4", "2.19", kDeb), "2.18", "linux deb", false},
      {entryJson("1.5.4", "2.18", kDeb), "2.18", "linux deb", true},
      {entryJson("1.5.4", "", kDeb), "2.18", "linux deb", true},  // an empty requirement is met
      {entryJson("1.5.4", "", kDeb, R"(, "size": "1000")"), "2.36", "linux deb", false},  // no sha256
      {entryJson("1.5.4", "", kDeb, R"(, "sha256": ")" + kSha + "\"}"), "2.36", "linux deb", false},  // no size
      {entryJson("1.5.4", "", kDeb, R"(, "sha256": "abc", "size": "1")"), "2.36", "linux deb", false},
      {entryJson("1.5.4", "", kDeb, R"(, "sha256": ")" + kSha + R"(", "size": "-5")"), "2.36", "linux deb", false},
      {entryJson("1.5.4", "", kDeb, R"(, "sha256": ")" + kSha + R"(", "size": 1000)"), "2.36", "linux deb", true},
      {entryJson("1.5.4", "", "http://update.vantoro.test/pkg/v.deb"), "2.36", "linux deb", false},
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/"), "2.36", "linux deb", false},   // name ""
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/.."), "2.36", "linux deb", false}, // ".."
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/.x.deb"), "2.36", "linux deb", false},
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/a b.deb"), "2.36", "linux deb", false},
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/a%2Fb.deb"), "2.36", "linux deb", false},
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/x.rpm"), "2.36", "linux deb", false},
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/x.rpm"), "2.36", "linux rpm", true},
      {entryJson("1.5.4", "", kDeb), "2.36", "linux rpm", false},
      {entryJson("1.5.4", "", "https://update.vantoro.test/pkg/v+1_2.deb?x=1"), "2.36", "linux deb", true},
  };
  for (const Case& c : cases) {
    auto root = au_jsonParse(c.entry);
    ASSERT_TRUE(root) << c.entry;
    // au_entryUnsuitable returns a text that is empty when the entry fits, hence the comparison of
    // empty() with the expected flag.
    EXPECT_EQ(au_entryUnsuitable(root.get(), c.packageType, c.requirement, SESSION_APP_VERSION).empty(), c.suitable)
        << c.entry << " on " << c.packageType << " " << c.requirement;
  }
}

TEST(UpdateChoice, FirstSuitableEntryOfTheArrayIsOfferedAndMissingMembersGiveNone) {
  vt::LogCapture log;
  // The entry lines searched for below are checked at this level, so it is set before the choice
  // is made.
  setLogLevel(LL_VERB);
  // The array holds an older version, a bare number, an empty version, 1.6 and 1.7. Counting
  // starts at 1, so 1.6 is entry 4, and the order of the array decides even though 1.7 is newer.
  std::string info = R"({"vantoro": {"name": "Vantoro", "linux deb": {"64": [)" + entryJson("1.5.2", "", kDeb) + ", 5, " +
                     entryJson("", "", kDeb) + ", " + entryJson("1.6", "", kDeb) + ", " + entryJson("1.7", "", kDeb) +
                     "]}}}";
  auto root = au_jsonParse(info);
  ASSERT_TRUE(root);
  // Walks from the product to the package type and on to its "64" list. The result is a plain
  // pointer, and root stays in scope as the owner of the tree while it is used.
  const au_jsonNode* entries = au_entriesFor(root.get(), "vantoro", "linux deb");
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(au_chooseEntry(entries, "linux deb", "2.36", SESSION_APP_VERSION), 4);
  EXPECT_NE(log.text().find("Entry 1 not suitable."), std::string::npos);
  // Members that are missing appear as empty text, which is why two spaces stand between the
  // labels.
  EXPECT_NE(log.text().find("Entry 2: Version  Requires  URL "), std::string::npos) << "a number is no entry";
  EXPECT_EQ(log.text().find("Entry 5"), std::string::npos) << "the second suitable entry is not looked at";
  EXPECT_EQ(au_entriesFor(root.get(), "vantoro", "linux rpm"), nullptr);
  EXPECT_EQ(au_entriesFor(root.get(), "other", "linux deb"), nullptr);
  EXPECT_EQ(au_member(root->members.at("vantoro").get(), "name"), "Vantoro");
}

class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitCryptoDLL(), 1); }
  // Signs the sha-256 of the information rather than its bytes, and returns the signature without
  // the index and bar that the caller puts before it. A signing error is reported but does not
  // stop the test.
  std::string sign(const std::string& info, const std::string& key) {
    int64_t error = 0;
    std::string sig = RSASign(HashOfMemory(info.data(), static_cast<int64_t>(info.size()), "sha-256"),
                              vt::providerKeyHex(key), &error);
    EXPECT_EQ(error, 0);
    return sig;
  }
};

TEST_F(UpdateSignature, HoldsOnlyForTheBytesAndAKnownKey) {
  const std::string info = "{\"vantoro\": {}}\n";
  const std::string sig = sign(info, "update-sig-2.key.hex");
  // The number before the bar selects the key, so 2 belongs with update-sig-2.
  EXPECT_EQ(au_signatureHolds(info, "2|" + sig), 1);
  EXPECT_EQ(au_signatureHolds(info, "2|" + sig + "\n"), 1) << "a line end after the text";
  EXPECT_EQ(au_signatureHolds(info + " ", "2|" + sig), 0);
  std::string flipped = sig;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Covers a missing, empty, non-numeric or unknown index, one too large for 32 bits, and damaged
  // or absent signature text. The last is a proper signature made with a provider key, which must
  // not pass for an update key.
  for (const std::string& bad : {std::string(""), sig, "|" + sig, "0|" + sig, "3|" + sig, "x|" + sig,
                                  "99999999999|" + sig, "2|" + flipped, "2|zz" + sig, std::string("2|"),
                                  std::string("2|") + sign(info, "provider-sig-2.key.hex")})
    EXPECT_EQ(au_signatureHolds(info, bad), 0) << bad;
  // The development key signs only for the developer build.
  const std::string dev = "1|" + sign(info, "update-sig-1.key.hex");
#ifdef VANTORO_DEV_BUILD
  EXPECT_EQ(au_signatureHolds(info, dev), 1);
#else
  // The same text holds in a developer build, so the refusal here comes from the key not being
  // accepted and not from a damaged signature.
  EXPECT_EQ(au_signatureHolds(info, dev), 0);
#endif
}

TEST(UpdateDenyFile, OnlyANonZeroValueForbids) {
  vt::TempDir dir("deny");
  struct Case {
    const char* content;  // null: no file
    // The result is 0 or 1 and not the number in the file, so the 7 below gives 1. That case also
    // shows that the key's letter case does not matter, and a word such as "no" counts as zero.
    int64_t denied;
  } cases[] = {{nullptr, 0},
               {"DenyUpdateCheck = 0\n", 0},
               {"DenyUpdateCheck = 1\n", 1},
               {"; a comment\nOther = 1\ndenyupdatecheck=7\n", 1},
               {"Other = 1\n", 0},
               {"DenyUpdateCheck = no\n", 0}};
  int i = 0;
  for (const Case& c : cases) {
    // A new name for each case keeps one case's file from being found by another, above all by the
    // one that needs no file.
    std::string path = dir / ("vantix" + std::to_string(i++) + ".conf");
    if (c.content) vt::writeFile(path, c.content);
    EXPECT_EQ(au_isUpdateCheckDenied(path), c.denied) << (c.content ? c.content : "(missing)");
  }
  // A file that cannot be read as a file (root reads any plain file).
  ASSERT_EQ(::mkdir((dir / "folder.conf").c_str(), 0700), 0);
  // A path that exists but is a folder counts like a missing file, so the check is not forbidden.
  EXPECT_EQ(au_isUpdateCheckDenied(dir / "folder.conf"), 0);
  // The check's own file can be pointed elsewhere.
  vt::writeFile(dir / "set.conf", "DenyUpdateCheck=1\n");
  setUpdateDenyFileForTest(dir / "set.conf");
  EXPECT_EQ(au_isUpdateCheckDenied(), 1);
  // The override is not bound to this test's objects, so it has to be taken back by hand before
  // the folder disappears.
  setUpdateDenyFileForTest("");
}

TEST(UpdatePackageType, DpkgThatWritesNothingMeansRpm) {
  struct Case {
    const char* output;
    const char* type;
  } cases[] = {{"", "linux rpm"}, {"  \n\t", "linux rpm"}, {"Usage: dpkg [<option>...] <command>\n", "linux deb"}};
  for (const Case& c : cases) {
    // Created anew for each case so that the recorded calls start from none, and the count of one
    // below belongs to this case alone. Output of nothing but blanks is treated like no output.
    vt::FakePrograms fake;
    fake.add("dpkg", c.output);
    EXPECT_EQ(au_packageType(), c.type) << '"' << c.output << '"';
    ASSERT_EQ(fake.calls("dpkg").size(), 1u);
    EXPECT_EQ(fake.calls("dpkg")[0], std::vector<std::string>{"--help"});
  }
  EXPECT_FALSE(au_requirementValue().empty());
}

// The real end, in a child: exit code 0 and no exit handler (which would
// write the shutdown's last line) runs.
TEST(UpdateEnd, EndsTheProcessAtOnceWithCodeZero) {
  vt::TempDir dir("end");
  const std::string logFile = dir / "log.txt";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // atexit takes a plain function, so the lambda cannot capture anything and needs a path with
    // static storage.
    static std::string path = logFile;
    std::atexit([] { vt::writeFile(path, "*** Ending vantoro returncode:0\n"); });
    // The child's part ends here, and what follows the block is meant for the parent.
    au_endProcess();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Code 0 alone would also fit an ordinary exit. The handler's line being absent from the file is
  // what shows that the exit handlers were skipped.
  EXPECT_EQ(vt::readFile(logFile).find("*** Ending "), std::string::npos);
}

}  // namespace autoupdate_test
