// The machine-bound key, its configured constant, and device key files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>

#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/randomhex.h"
#include "support/testsupport.h"

namespace {

// Checks that the machine key is the SHA-256 of the computer name followed directly by a
// configured constant, and that device key files open only under that key. Expected digests are
// computed with libcrypto, so the binding is not measured against itself. A hook supplies the
// computer name and a temporary home holds the constant file. The key is kept once derived, so
// forgetMachineKey has to follow a change of name or constant before the change shows. The device
// key tests extend the same fixture, write a file encrypted under the machine key and ask
// GetSecuredKeyCode for it.
std::string sha256Hex(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char* x = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += x[d[i] >> 4];
    out += x[d[i] & 15];
  }
  return out;
}

// The digest in a device key file's name is in lower case, while sha256Hex writes upper case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class MachineKey : public vt::TempHome {
 protected:
  // The base must set up the home before homePath is used, and mkdir makes one level at a time, so
  // the outer folder comes first.
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_EQ(mkdir(homePath(".vantix").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(homePath(".vantix/vantoro").c_str(), 0700), 0);
    setMachineKeyConstantFile("");
    useHost("host-one");
  }
  // The hook, the file setting and the kept key belong to the process and not to the fixture, so
  // they are cleared before the home is torn down.
  void TearDown() override {
    setComputerNameHook(nullptr);
    setMachineKeyConstantFile("");
    forgetMachineKey();
    vt::TempHome::TearDown();
  }
  // The hook outlives this call, so it captures the name by value. Without forgetting the key, the
  // one derived for the previous name would still be returned.
  void useHost(const std::string& name) {
    setComputerNameHook([name] { return name; });
    forgetMachineKey();
  }
  std::string constantFile() { return homePath(".vantix/vantoro/machinekey.conf"); }
};

TEST_F(MachineKey, IsTheDigestOfHostAndConstantAndStableInAProcess) {
  const std::string key = getMachineKey();
  EXPECT_EQ(key, sha256Hex(std::string("host-one") + MACHINE_KEY_DEFAULT_CONSTANT));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(getMachineKey(), key);
  EXPECT_EQ(GetSecuredKeyCode("", "", ""), key);
  // Once derived, the key stays for the process even when the name changes.
  setComputerNameHook([] { return std::string("renamed"); });
  EXPECT_EQ(getMachineKey(), key);
}

TEST_F(MachineKey, AnotherComputerNameGivesAnotherKey) {
  const std::string one = getMachineKey();
  useHost("host-two");
  const std::string two = getMachineKey();
  EXPECT_NE(one, two);
  EXPECT_EQ(two, sha256Hex(std::string("host-two") + MACHINE_KEY_DEFAULT_CONSTANT));
}

TEST_F(MachineKey, TheConstantFileIsCreatedOwnerOnlyWithTheDefault) {
  (void)getMachineKey();
  struct stat st{};
  ASSERT_EQ(stat(constantFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = vt::readFile(constantFile());
  // rfind with position 0 tests the beginning: the value comes first and the explanation after it.
  EXPECT_EQ(content.rfind(MACHINE_KEY_DEFAULT_CONSTANT, 0), 0u) << content;
  EXPECT_NE(content.find("unreadable"), std::string::npos) << "the file says what a change costs";
  EXPECT_EQ(machineKeyConstant(), MACHINE_KEY_DEFAULT_CONSTANT);
}

TEST_F(MachineKey, AConfiguredConstantChangesTheKey) {
  // The comment line is skipped and the blanks around the value are trimmed, since the expected
  // digest covers just the name and the bare value.
  vt::writeFile(constantFile(), "# site value\n  A0:B1:C2:D3:E4:F5  \n");
  EXPECT_EQ(getMachineKey(), sha256Hex("host-oneA0:B1:C2:D3:E4:F5"));
  // A file without a value is written again with the default.
  vt::writeFile(constantFile(), "# nothing here\n\n");
  forgetMachineKey();
  EXPECT_EQ(getMachineKey(), sha256Hex(std::string("host-one") + MACHINE_KEY_DEFAULT_CONSTANT));
  EXPECT_EQ(vt::readFile(constantFile()).rfind(MACHINE_KEY_DEFAULT_CONSTANT, 0), 0u);
}

TEST_F(MachineKey, WithoutADataFolderTheDefaultIsUsed) {
  // The folder does not exist, so no constant file can be created there; the key must be derived
  // all the same.
  setMachineKeyConstantFile(homePath("no/such/folder/machinekey.conf"));
  forgetMachineKey();
  EXPECT_EQ(getMachineKey(), sha256Hex(std::string("host-one") + MACHINE_KEY_DEFAULT_CONSTANT));
}

// ---- device key files ----

class DeviceKeyFile : public MachineKey {
 protected:
  // The base runs first because it fixes the name as host-one, on which the key depends. The
  // stored copy stays that of host-one even after useHost, so fileFor and writeFor keep addressing
  // the first computer.
  void SetUp() override {
    MachineKey::SetUp();
    folder = homePath("keys/");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    mk = getMachineKey();
  }
  // Key and qualifiers are joined without a separator and hashed, so another machine key leads to
  // another file name.
  std::string fileFor(const std::string& q1, const std::string& q2) {
    return folder + "vantix_" + lower(sha256Hex(mk + q1 + q2)) + ".vnw";
  }
  // Writes a device key file the way its maker does.
  std::string writeFor(const std::string& q1, const std::string& q2, const std::string& secret,
                       const std::string& deviceKey) {
    const std::string iv = GenerateRandomHEX(128);
    int64_t err = -1;
    const std::string cipher = EncryptString("cbc-aes-256", secret + "|" + deviceKey, mk, &err, iv);
    EXPECT_EQ(err, 0);
    // Fields are cipher name, IV and ciphertext, divided by bars. The blanks around the line and
    // the extra fourth field are there to be tolerated by the reader.
    vt::writeFile(fileFor(q1, q2), "  cbc-aes-256|" + iv + "|" + cipher + "|extra\n");
    return deviceKey;
  }
  std::string folder, mk;
};

TEST_F(DeviceKeyFile, ADeviceKeyThatChecksIsReturned) {
  // The device key is valid when it equals the digest of secret, machine key and both qualifiers,
  // in this order.
  const std::string key = writeFor("app", "user", "s3cret", sha256Hex("s3cret" + mk + "app" + "user"));
  EXPECT_EQ(GetSecuredKeyCode(folder, "app", "user"), key);
}

// "MISSING" stands for a file that is absent or blank, the empty string for one that has content
// but fails a check.
TEST_F(DeviceKeyFile, FailuresGiveMissingOrEmpty) {
  EXPECT_EQ(GetSecuredKeyCode(folder, "app", "user"), "MISSING") << "no file";
  vt::writeFile(fileFor("app", "user"), "   \n");
  EXPECT_EQ(GetSecuredKeyCode(folder, "app", "user"), "MISSING") << "blank file";

  // Decrypts, but the device key is not the digest of secret, key and qualifiers.
  writeFor("app", "user", "s3cret", sha256Hex("other" + mk + "app" + "user"));
  EXPECT_EQ(GetSecuredKeyCode(folder, "app", "user"), "");
  // No device key after the bar.
  writeFor("app", "user", "s3cret", "");
  EXPECT_EQ(GetSecuredKeyCode(folder, "app", "user"), "");
  // Does not decrypt.
  vt::writeFile(fileFor("app", "user"), "cbc-aes-256|" + GenerateRandomHEX(128) + "|" + GenerateRandomHEX(256));
  // Should the random bytes happen to end in valid padding, the digest check still turns the
  // result down.
  EXPECT_EQ(GetSecuredKeyCode(folder, "app", "user"), "");

  // Made on a computer of another name: its file name and key differ.
  writeFor("app", "user", "s3cret", sha256Hex("s3cret" + mk + "app" + "user"));
  useHost("elsewhere");
  // The reader looks under the name derived from the new key, so the file is not found rather than
  // found and refused.
  EXPECT_EQ(GetSecuredKeyCode(folder, "app", "user"), "MISSING");
}

}  // namespace
