// The binding when libkelvox.so cannot be opened: one CRIT line per attempt, codes instead of calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "crypto/recode.h"
#include "crypto/rsa.h"
#include "support/testsupport.h"

namespace {

// Shows what callers of the crypto binding get when its library can't be opened: an error code,
// one log line per attempt, and a fresh try at the next use. The fixture copies the library into a
// temporary folder, points the binding at the copy and captures the log; the tests then take the
// library away, call operations and count log lines. Counting resumes one character after each
// hit, so overlapping matches count too: "aa" occurs twice in "aaa".
int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string programFolder() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // (-1) gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// Loads a private copy of the library by path, so that renaming it away does
// not disturb other tests that run at the same time.
class LibraryRenamedAway : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string copy = dir / "libkelvox.so";
    vt::writeFile(copy, vt::readFile(programFolder() + "/libkelvox.so"));
    ASSERT_FALSE(vt::readFile(copy).empty());
    log_ = std::make_unique<vt::LogCapture>(LL_WARN);
    // Only names the copy; the file is opened at first use, which is why a test can still rename
    // it after SetUp.
    setCryptoLibraryName(copy);
  }
  void TearDown() override {
    setCryptoLibraryName(CRYPTO_LIBRARY_NAME);
    log_.reset();
  }
  vt::TempDir dir{"libgone"};
  std::unique_ptr<vt::LogCapture> log_;
};

TEST_F(LibraryRenamedAway, OperationsFailWithACodeAndEachAttemptLogsOnce) {
  // Must come before the first crypto call: a library already loaded stays mapped when its file is
  // renamed.
  ASSERT_EQ(rename((dir / "libkelvox.so").c_str(), (dir / "libkelvox.so.gone").c_str()), 0);

  int64_t err = 0;
  EXPECT_EQ(HashOfString("abc", "sha-1", &err), "");
  EXPECT_EQ(err, CRYPTO_NOT_LOADED);
  EXPECT_EQ(EncryptString("ecb-aes-256", "text", std::string(64, 'A'), &err), "");
  EXPECT_EQ(err, CRYPTO_NOT_LOADED);
  // Unlike the calls around it, this one returns a non-empty text on failure.
  EXPECT_FALSE(kelvox_CipherFile(1, "cbc-aes-256", dir / "a", std::string(64, 'A'), dir / "b", 2,
                                 std::string(32, 'A'), &err)
                   .empty());
  EXPECT_EQ(err, CRYPTO_NOT_LOADED);
  EXPECT_EQ(GenerateRandomHEX(128, &err), "");
  EXPECT_EQ(err, CRYPTO_NOT_LOADED);
  EXPECT_EQ(hexToZBase32("00", &err), "");
  EXPECT_EQ(err, CRYPTO_NOT_LOADED);
  EXPECT_EQ(HashInit("sha-1", &err), 0);
  EXPECT_EQ(err, CRYPTO_NOT_LOADED);
  RSAVerify("m", "00", "00", &err);
  EXPECT_EQ(err, CRYPTO_NOT_LOADED);
  // Makes no attempt to load, so it adds nothing to the seven lines counted below.
  EXPECT_EQ(getCryptoError(), "");

  const std::string log = log_->text();
  const std::string line = "Cant use " + dir / "libkelvox.so" + ". Please download the latest program-version and re-install.";
  EXPECT_EQ(countOf(log, line), 7) << "one CRIT line for each of the seven attempts:\n" << log;
  // Equal to the count above, so no other CRIT line was written.
  EXPECT_EQ(countOf(log, "CRIT"), 7) << log;

  // Back in place: the next use loads it again.
  ASSERT_EQ(rename((dir / "libkelvox.so.gone").c_str(), (dir / "libkelvox.so").c_str()), 0);
  EXPECT_EQ(HashOfString("abc", "sha-1", &err), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(err, 0);
}

TEST_F(LibraryRenamedAway, ABareNameThatIsNowhereFails) {
  setCryptoLibraryName("libkelvox-not-installed.so");
  EXPECT_EQ(InitCryptoDLL(), 0);
  // The failure isn't remembered: the second call tries again and logs again.
  EXPECT_EQ(InitCryptoDLL(), 0);
  EXPECT_EQ(countOf(log_->text(), "Cant use libkelvox-not-installed.so."), 2);
}

}  // namespace
