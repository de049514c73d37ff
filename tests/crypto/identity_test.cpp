// Identity texts and identity files, plain and encrypted under the machine-bound key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "crypto/hash.h"
#include "crypto/identity.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "support/testsupport.h"

namespace {

// Pins how text made of Key=value lines becomes an Identity record, and how such text is saved and
// read back, plain or encrypted. The text tests parse strings directly; the file tests add a
// temporary home, a fixed computer name and a machine key constant file of their own. The computer
// name feeds the machine key, so forgetMachineKey has to follow a change of it before the next
// save or read. This sample sets every field the tests compare, with CRLF line ends.
const std::string kText =
    "UserID=7\r\nPrivateKey=30820154020100300D\r\nPublicKey=30819F300D06092A\r\nKeyLength=1024\r\n"
    "KeyType=RSA\r\nKeyDate=2024/05/17 10:11:12\r\nProviderID=3\r\nProviderName=Example Provider\r\n"
    "OwnerType=person\r\nOwnerName=Ada Example\r\nOwnerOrganisation=Example Ltd\r\nAuthLevel=4\r\n"
    "VATNumber=DE123\r\n";

TEST(IdentityValue, FindsLinesByTheirKeyOnly) {
  // Holds near misses on purpose: XUserID ends in a wanted key, and "KeyType " with a blank stands
  // before the real KeyType. Line ends are mixed, and the last line has none.
  const std::string text = "UserID=12\nXUserID=99\nKeyType =RSA\nKeyType=RSA=2\r\nOwnerName=  Ada  \r\nlast=end";
  EXPECT_EQ(getIdentityValue(text, "UserID"), "12") << "the first line counts as well";
  EXPECT_EQ(getIdentityValue(text, "KeyType"), "RSA=2") << "further = belong to the value; 'KeyType =' is no match";
  EXPECT_EQ(getIdentityValue(text, "OwnerName"), "Ada") << "no carriage return, blanks trimmed";
  EXPECT_EQ(getIdentityValue(text, "last"), "end");
  EXPECT_EQ(getIdentityValue(text, "PublicKey"), "");
  EXPECT_EQ(getIdentityValue(text, "userid"), "") << "keys are case-sensitive";
}

class IdentityText : public ::testing::Test {
 protected:
  // The record's identityHash is a SHA-256 value, so the library has to be up before a text is
  // parsed. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(InitCryptoDLL(), 1); }
};

TEST_F(IdentityText, FillsTheRecordAndTheComputedFields) {
  Identity id;
  ASSERT_EQ(identityFileStringToStruct(&id, kText), 0);
  EXPECT_EQ(id.UserID, "7");
  EXPECT_EQ(id.PrivateKey, "30820154020100300D");
  EXPECT_EQ(id.ProviderName, "Example Provider");
  EXPECT_EQ(id.AuthLevel, "4");
  // Twelve fields joined by '|' in a fixed order, from UserID to VATNumber.
  EXPECT_EQ(id.pubCert,
            "7|30819F300D06092A|1024|RSA|2024/05/17 10:11:12|3|Example Provider|person|Ada Example|Example Ltd|4|DE123");
  EXPECT_EQ(id.pubCert.find("30820154"), std::string::npos) << "never the private key";
  // The hash input is joined without separators: public key, key date, owner name, organisation,
  // owner type, level, VAT number. The organisation comes before the owner type here, while
  // pubCert has them the other way round.
  EXPECT_EQ(id.identityHash,
            HashOfString("30819F300D06092A2024/05/17 10:11:12Ada ExampleExample Ltdperson4DE123", "sha-256"));
}

TEST_F(IdentityText, AuthLevelDefaultsAndIsForcedForLowUserIds) {
  struct Case {
    std::string text;
    const char* authLevel;
    int64_t result;
  } cases[] = {
      {"UserID=7\nProviderID=3\nAuthLevel=\n", "5", 0},
      {"UserID=7\nProviderID=3\n", "5", 0},
      {"UserID=1\nProviderID=3\nAuthLevel=4\n", "0", 0},
      {"UserID=0\nProviderID=3\nAuthLevel=4\n", "0", 99},
      {"UserID=7\nAuthLevel=4\n", "4", 99},
  };
  for (const Case& c : cases) {
    Identity id;
    EXPECT_EQ(identityFileStringToStruct(&id, c.text), c.result) << c.text;
    EXPECT_EQ(id.AuthLevel, c.authLevel) << c.text;
  }
  Identity id;
  ASSERT_EQ(identityFileStringToStruct(&id, "UserID=9\nProviderID=2\n"), 0);
  // Missing fields still keep their place: 12 fields always give 11 separators, so a reader can
  // split by position.
  EXPECT_EQ(std::count(id.pubCert.begin(), id.pubCert.end(), '|'), 11) << "12 fields with an empty VATNumber";
}

// Gives each test a machine key that depends only on the fixed host name and a constant file
// inside the temporary home, not on the real computer.
class IdentityFile : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    setComputerNameHook([] { return std::string("identity-host"); });
    setMachineKeyConstantFile(homePath("machinekey.conf"));
    // Drops a key left from earlier, so that the next use derives it from the settings made just
    // above.
    forgetMachineKey();
  }
  // The hooks outlive the fixture object, so each is put back here. The library name is included
  // because a test that stops early may leave the wrong one set.
  void TearDown() override {
    setComputerNameHook(nullptr);
    setMachineKeyConstantFile("");
    forgetMachineKey();
    setCryptoLibraryName(CRYPTO_LIBRARY_NAME);
    vt::TempHome::TearDown();
  }
  static void expectSame(const Identity& a, const Identity& b) {
    EXPECT_EQ(a.UserID, b.UserID);
    EXPECT_EQ(a.PrivateKey, b.PrivateKey);
    EXPECT_EQ(a.PublicKey, b.PublicKey);
    EXPECT_EQ(a.KeyDate, b.KeyDate);
    EXPECT_EQ(a.OwnerName, b.OwnerName);
    EXPECT_EQ(a.VATNumber, b.VATNumber);
    // pubCert also covers the fields not compared one by one, such as ProviderName; the private
    // key is not part of it and needs its own check above.
    EXPECT_EQ(a.pubCert, b.pubCert);
    EXPECT_EQ(a.identityHash, b.identityHash);
  }
};

TEST_F(IdentityFile, RoundTripsPlainAndEncrypted) {
  Identity want;
  ASSERT_EQ(identityFileStringToStruct(&want, kText), 0);
  for (int64_t encrypt : {0, 1}) {
    const std::string path = homePath("identity" + std::to_string(encrypt) + ".vni");
    ASSERT_EQ(SaveIdentityFile(kText, path, encrypt), 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps only the permission bits; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "identity files hold a private key";
    const std::string stored = vt::readFile(path);
    if (encrypt) {
      EXPECT_EQ(stored.find("UserID="), std::string::npos);
      EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "one line of hex, no line end";
    } else {
      EXPECT_EQ(stored, kText);
    }
    Identity got;
    ASSERT_EQ(ReadIdentityFile(&got, path), 0) << "encrypt=" << encrypt;
    expectSame(got, want);
  }
}

TEST_F(IdentityFile, AnEncryptedFileFromAnotherComputerIsRefused) {
  const std::string path = homePath("identity.vni");
  ASSERT_EQ(SaveIdentityFile(kText, path, 1), 0);
  // Same file and same constant file, but a new host name: the key derived now differs from the
  // one used for saving.
  setComputerNameHook([] { return std::string("other-host"); });
  forgetMachineKey();
  Identity got;
  EXPECT_EQ(ReadIdentityFile(&got, path), 99);
  EXPECT_EQ(got.UserID, "0");
}

TEST_F(IdentityFile, ReadFailures) {
  Identity id;
  // The preset 5 proves that a failed read resets the record: afterwards UserID is "0", not the
  // old value.
  id.UserID = "5";
  EXPECT_EQ(ReadIdentityFile(&id, "  "), 77);
  EXPECT_EQ(id.UserID, "0");
  EXPECT_EQ(ReadIdentityFile(&id, homePath("missing.vni")), IDENTITY_FILE_MISSING);
  vt::writeFile(homePath("short.vni"), "UserID=12");  // 9 bytes
  EXPECT_EQ(ReadIdentityFile(&id, homePath("short.vni")), IDENTITY_FILE_MISSING);
  // There is no ProviderID line, so the code is 99 although fields are filled; callers must go by
  // the code, not by the contents.
  vt::writeFile(homePath("noprovider.vni"), "UserID=12\nOwnerName=Ada\nPublicKey=00AA\n");
  EXPECT_EQ(ReadIdentityFile(&id, homePath("noprovider.vni")), 99);
  EXPECT_EQ(id.OwnerName, "Ada") << "the other fields are filled";
  EXPECT_EQ(id.PublicKey, "00AA");
  vt::writeFile(homePath("garbage.vni"), "not hex and not an identity");
  EXPECT_EQ(ReadIdentityFile(&id, homePath("garbage.vni")), 99);
  // If the three bytes stayed in the text, they would become part of the first key, and UserID
  // would not be found.
  vt::writeFile(homePath("bom.vni"), "\xEF\xBB\xBF" + kText);
  EXPECT_EQ(ReadIdentityFile(&id, homePath("bom.vni")), 0) << "a byte-order mark is read past";
}

TEST_F(IdentityFile, AFailedSaveKeepsTheOldIdentity) {
  const std::string path = homePath("identity.vni");
  ASSERT_EQ(SaveIdentityFile(kText, path, 1), 0);
  const std::string before = vt::readFile(path);

  // The encryption fails (the crypto library is gone): nothing is touched.
  forgetMachineKey();
  setCryptoLibraryName("libkelvox-not-installed.so");
  EXPECT_NE(SaveIdentityFile("UserID=8\nProviderID=3\n", path, 1), 0);
  // Has to be restored before the read at the end, which decrypts the file.
  setCryptoLibraryName(CRYPTO_LIBRARY_NAME);
  EXPECT_EQ(vt::readFile(path), before);

  // The new file cannot be written (a folder that does not exist): code 70.
  EXPECT_EQ(SaveIdentityFile(kText, homePath("no/folder/identity.vni"), 0), 70);
  // A folder in the way of the rename: code 70, the folder stays.
  ASSERT_EQ(mkdir(homePath("taken.vni").c_str(), 0700), 0);
  EXPECT_EQ(SaveIdentityFile(kText, homePath("taken.vni"), 0), 70);

  // The stored file still decrypts to user 7, not to the 8 of the failed save.
  Identity got;
  EXPECT_EQ(ReadIdentityFile(&got, path), 0);
  EXPECT_EQ(got.UserID, "7");
  // No temporary files are left behind.
  for (const auto& entry : std::filesystem::directory_iterator(home()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

}  // namespace
