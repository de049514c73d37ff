// Path safety: box paths, object names, cipher recipes and joining below a root.
#include "core/safepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testsupport.h"

namespace {

TEST(SafePath, BoxPathTable) {
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {"folder with blanks/\xC3\xA9t\xC3\xA9.txt", true},
      {"..a/b..", true},
      {".hidden", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../etc/passwd", false},
      {"a/..", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\\b", true},  // a backslash is an ordinary character here
  };
  for (const auto& c : cases) EXPECT_EQ(isValidBoxPath(c.path), c.valid) << "[" << c.path << "]";
}

TEST(SafePath, ObjectNameTable) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"abcdef012345", true},
      {"0123456789abcdef0123456789abcdef01234567", true},
      {"A_b-C_d-E_f-", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"abcdef01234", false},        // 11 characters
      {"012345678901", false},       // all digits
      {std::string(40, '7'), false},
      {"abcdef01234/", false},
      {"abcdef012345.", false},
      {"../abcdef012345", false},
      {"abcdef 012345", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidObjectName(c.name), c.valid) << "[" << c.name << "]";
}

TEST(SafePath, CipherRecipeTable) {
  struct Case {
    std::string recipe;
    bool valid;
  } cases[] = {
      {"cbc-aes-256|00112233445566778899AABBCCDDEEFF", true},
      {"cbc-aes-256|00112233445566778899aabbccddeeff", true},
      {"cbc-aes-256|00112233445566778899AABBCCDDEEF", false},    // 31 digits
      {"cbc-aes-256|00112233445566778899AABBCCDDEEFF0", false},  // 33 digits
      {"cbc-aes-256|00112233445566778899AABBCCDDEEFG", false},
      {"ecb-aes-256|00112233445566778899AABBCCDDEEFF", false},
      {"CBC-AES-256|00112233445566778899AABBCCDDEEFF", false},
      {"cbc-aes-256|", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidCipherRecipe(c.recipe), c.valid) << "[" << c.recipe << "]";
}

struct JoinFixture : ::testing::Test {
  vt::TempDir root{"root"};
  vt::TempDir outside{"outside"};
  void SetUp() override {
    vt::writeFile(root / "a/b/file.txt", "x");
    vt::writeFile(outside / "secret.txt", "s");
    ASSERT_EQ(symlink(outside.path().c_str(), (root / "a/out").c_str()), 0);
    ASSERT_EQ(symlink((root / "a/b").c_str(), (root / "a/in").c_str()), 0);
    ASSERT_EQ(symlink((outside / "secret.txt").c_str(), (root / "a/leaf").c_str()), 0);
    ASSERT_EQ(symlink((outside / "missing").c_str(), (root / "a/dangling").c_str()), 0);
  }
};

TEST_F(JoinFixture, JoinTable) {
  struct Case {
    std::string rel;
    int64_t result;
    bool leafMayBeLink;
  } cases[] = {
      {"a/b/file.txt", SP_OK, false},
      {"a/b/new/deeper.txt", SP_OK, false},  // not yet on disk
      {"new", SP_OK, false},
      {"a/in/file.txt", SP_OK, false},       // a link that stays inside
      {"a/out/secret.txt", SP_ESCAPES, false},
      {"a/out/new.txt", SP_ESCAPES, false},
      {"a/out", SP_ESCAPES, false},
      {"a/leaf", SP_ESCAPES, false},         // writing through it would leave the root
      {"a/leaf", SP_OK, true},               // removing the link itself is fine
      {"a/out/secret.txt", SP_ESCAPES, true},  // only the last component may be a link
      {"a/dangling", SP_ESCAPES, false},
      {"a/dangling", SP_OK, true},
      {"../x", SP_INVALID, false},
      {"a/../../x", SP_INVALID, false},
      {"/etc/passwd", SP_INVALID, false},
      {"", SP_INVALID, false},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(joinInsideRoot(root.path(), c.rel, &out, c.leafMayBeLink), c.result) << c.rel;
    if (c.result == SP_OK)
      EXPECT_EQ(out, root.path() + "/" + c.rel);
    else
      EXPECT_EQ(out, "untouched") << c.rel;
  }
}

TEST_F(JoinFixture, RootGivenWithTrailingSlashOrMissing) {
  std::string out;
  EXPECT_EQ(joinInsideRoot(root.path() + "/", "a/b", &out), SP_OK);
  EXPECT_EQ(out, root.path() + "/a/b");
  EXPECT_EQ(joinInsideRoot(root / "not-yet", "x/y", &out), SP_OK);
  EXPECT_EQ(out, root.path() + "/not-yet/x/y");
  EXPECT_EQ(joinInsideRoot("", "x", &out), SP_INVALID);
}

// The entry the walk looked at is handed back as it saw it, through links too.
TEST_F(JoinFixture, TheLeafComesBackAsTheWalkSawIt) {
  struct Case {
    std::string rel;
    bool leafMayBeLink;
    mode_t type;  // 0: not there
  } cases[] = {
      {"a/b/file.txt", false, S_IFREG}, {"a", false, S_IFDIR},          {"a/b/new/deeper.txt", false, 0},
      {"a/missing", false, 0},          {"a/in/file.txt", false, S_IFREG}, {"a/leaf", true, S_IFLNK},
      {"a/in", false, S_IFLNK},
  };
  for (const auto& c : cases) {
    struct stat leaf {};
    leaf.st_mode = 0777;
    std::string out;
    ASSERT_EQ(joinInsideRoot(root.path(), c.rel, &out, c.leafMayBeLink, &leaf), SP_OK) << c.rel;
    EXPECT_EQ(leaf.st_mode & S_IFMT, c.type) << c.rel;
  }
}

// Nothing of one check is kept for the next: a folder that was plain a
// moment ago and is now a link is judged as the link, wherever the root is.
TEST_F(JoinFixture, AFolderSwappedForALinkIsRefusedAtTheNextCheck) {
  vt::TempDir linked{"linked"};
  const std::string viaLink = linked.path() + "/root";
  ASSERT_EQ(symlink(root.path().c_str(), viaLink.c_str()), 0);
  for (const std::string& base : {root.path(), viaLink}) {
    SCOPED_TRACE(base);
    std::string out;
    ASSERT_EQ(joinInsideRoot(base, "a/b/file.txt", &out), SP_OK);
    std::filesystem::rename(root / "a/b", root / "a/b-real");
    ASSERT_EQ(symlink(outside.path().c_str(), (root / "a/b").c_str()), 0);
    EXPECT_EQ(joinInsideRoot(base, "a/b/secret.txt", &out), SP_ESCAPES);
    EXPECT_EQ(joinInsideRoot(base, "a/b/new.txt", &out), SP_ESCAPES);
    EXPECT_EQ(joinInsideRoot(base, "a/b", &out, /*leafMayBeLink=*/true), SP_OK);
    // A link back into the root, named through the root's own link, stays inside.
    std::filesystem::remove(root / "a/b");
    ASSERT_EQ(symlink((viaLink + "/a/b-real").c_str(), (root / "a/b").c_str()), 0);
    EXPECT_EQ(joinInsideRoot(base, "a/b/file.txt", &out), SP_OK);
    std::filesystem::remove(root / "a/b");
    std::filesystem::rename(root / "a/b-real", root / "a/b");
  }
}

}  // namespace
