// Secrets never reach the log, at any level: keys, IVs, plaintexts, identity texts, private keys, RSA messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "core/redact.h"
#include "crypto/hash.h"
#include "crypto/identity.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/randomhex.h"
#include "crypto/rsa.h"
#include "support/testsupport.h"

namespace {

// Runs cipher, identity and RSA calls with known secrets while a capture collects the log, then
// searches the collected text for each secret. redactSecret is first checked on its own, as the
// log may show a secret's length and fingerprint but not its content. The fixture fixes the
// computer name and the constant file, so the machine key is derived during the test. An empty log
// would pass the search, so the test first requires verbose lines and redacted lengths to be
// present.
TEST(Redact, ShowsLengthAndAStableFingerprintOnly) {
  const std::string a = redactSecret("top secret value");
  EXPECT_EQ(a.rfind("[len=16 fp=", 0), 0u) << a;
  // The digits only stand for the width: 11 characters of prefix, 8 of fingerprint and the closing
  // bracket.
  EXPECT_EQ(a.size(), std::string("[len=16 fp=12345678]").size());
  EXPECT_EQ(redactSecret("top secret value"), a) << "the same secret matches within a run";
  EXPECT_NE(redactSecret("top secret valuf"), a);
  EXPECT_EQ(redactSecret(""), "[len=0]");
}

class SecretsInLog : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    setComputerNameHook([] { return std::string("log-host"); });
    setMachineKeyConstantFile(homePath("machinekey.conf"));
    forgetMachineKey();
    // Started last, so the text holds what the test itself causes. The key was forgotten just
    // before, so its derivation is captured too.
    log_ = std::make_unique<vt::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    setComputerNameHook(nullptr);
    setMachineKeyConstantFile("");
    forgetMachineKey();
    vt::TempHome::TearDown();
  }
  std::unique_ptr<vt::LogCapture> log_;
};

TEST_F(SecretsInLog, NoSecretAppearsAtVerboseLevel) {
  const std::string key = GenerateRandomHEX(256);
  const std::string iv = GenerateRandomHEX(128);
  const std::string plain = "Quarterly figures - confidential";
  int64_t err = 0;

  const std::string c = EncryptString("cbc-aes-256", plain, key, &err, iv);
  EXPECT_EQ(DecryptString("cbc-aes-256", c, key, &err, iv), plain);
  // Exercises the path where decryption goes wrong, whether it ends in an error or in garbage.
  EXPECT_EQ(DecryptString("cbc-aes-256", c, GenerateRandomHEX(256), &err, iv).find(plain), std::string::npos);
  const std::string hexPlain = "00112233445566778899AABBCCDDEEFF";
  (void)CipherUtf8String(1, "ecb-aes-256", hexPlain, key, &err, "");
  vt::writeFile(homePath("p"), plain);
  (void)kelvox_CipherFile(1, "cbc-aes-256", homePath("p"), key, homePath("e"), 2, iv, &err);
  (void)kelvox_CipherFile(0, "cbc-aes-256", homePath("missing"), key, homePath("d"), 2, iv, &err);

  // Just the beginning of a PKCS#8 key: enough to be recognised in the log, and too short to sign
  // with, so RSASign takes its failure path.
  const std::string privateKey = "30820154020100300D06092A864886F70D01010105000482013E3082013A";
  const std::string identity = "UserID=7\nPrivateKey=" + privateKey + "\nProviderID=3\nOwnerName=Ada\n";
  ASSERT_EQ(SaveIdentityFile(identity, homePath("id.vni"), 1), 0);
  Identity id;
  ASSERT_EQ(ReadIdentityFile(&id, homePath("id.vni")), 0);
  const std::string machineKey = getMachineKey();

  // RSA with a broken key: the failure path logs the message it was given.
  const std::string rsaMessage = GenerateRandomHEX(256);
  (void)RSAEncrypt(rsaMessage, "3082", &err);
  (void)RSASign(rsaMessage, privateKey, &err);

  const std::string log = log_->text();
  ASSERT_NE(log.find("VERB"), std::string::npos) << "the verbose lines were written";
  ASSERT_NE(log.find("len="), std::string::npos);
  // The list needs one element type, hence the explicit std::string around the literals.
  // "PrivateKey=" would betray a raw identity text even if the key after it were cut.
  for (const std::string& secret : {key, iv, plain, hexPlain, privateKey, std::string("PrivateKey="), machineKey,
                                    rsaMessage, std::string(MACHINE_KEY_DEFAULT_CONSTANT)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "found in the log: " << secret << "\n" << log;
  }
}

}  // namespace
