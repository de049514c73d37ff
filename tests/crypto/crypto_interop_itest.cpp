// The crypto library against an independent implementation (Python's cryptography package).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "crypto/recode.h"
#include "crypto/rsa.h"
#include "support/testsupport.h"

// Checks the library's ciphers, hashes, RSA operations and big-number remainder against values
// computed by a Python script that runs as a child process. The "make" run gets random inputs as
// JSON and returns the expected results plus an RSA key pair; the "check" run gets what the
// library signed and encrypted and reports whether it verifies and decrypts. The library must be
// initialised first, because the random inputs come from it too.
extern char** environ;

namespace {

// Runs the helper script with `mode`, the request on its standard input; its output.
std::string runHelper(const vt::TempDir& dir, const std::string& mode, const std::string& request) {
  // The mode is part of both file names, so the "make" and "check" runs in one folder don't
  // overwrite each other.
  const std::string in = dir / (mode + ".in"), out = dir / (mode + ".out");
  vt::writeFile(in, request);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child, on descriptors 0 and 1. Standard error stays inherited, so a
  // Python traceback shows up in the test output.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string script = vt::sourceDir() + "/tests/crypto/crypto_interop.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, mode};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn doesn't search PATH, hence the absolute interpreter path, and it returns the error
  // number instead of setting errno.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  // The output is read only after the child has ended, so it is complete. A signal or a non-zero
  // exit code yields the same empty string as a failed start.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? vt::readFile(out) : "";
}

TEST(CryptoInterop, AgreesWithAnIndependentImplementation) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("interop");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  // The lengths surround the 16-byte AES block: 1 byte, exactly 16, multi-byte UTF-8, and 100
  // bytes, which is six blocks and 4 bytes.
  const std::vector<std::string> texts = {"a", "exactly sixteen!", "Grüße aus dem Box-Ordner – 箱", std::string(100, 'z')};
  // The appended hex digit 1 makes the modulus odd.
  const std::string base = GenerateRandomHEX(512), exp = GenerateRandomHEX(256), mod = GenerateRandomHEX(512) + "1";

  Json request = {{"key", key}, {"iv", iv}, {"base", base}, {"exp", exp}, {"mod", mod}, {"texts", texts}};
  const std::string made = runHelper(dir, "make", jsonCompose(request));
  ASSERT_FALSE(made.empty()) << "the helper script ran";
  JsonDoc fixtures = jsonParse(made);
  ASSERT_TRUE(fixtures);
  const Json& f = *fixtures;

  for (size_t i = 0; i < texts.size(); ++i) {
    const Json& t = f["texts"][i];
    int64_t err = -1;
    EXPECT_EQ(EncryptString("cbc-aes-256", texts[i], key, &err, iv), t["cbc"].get<std::string>()) << texts[i];
    EXPECT_EQ(EncryptString("ecb-aes-256", texts[i], key, &err, ""), t["ecb"].get<std::string>()) << texts[i];
    // Decrypts the script's ciphertext, not our own, so a mistake made alike in both directions
    // can't cancel out.
    EXPECT_EQ(DecryptString("cbc-aes-256", t["cbc"].get<std::string>(), key, &err, iv), texts[i]);
    EXPECT_EQ(HashOfString(texts[i], "sha-1", &err, ENC_HEX), t["sha1"].get<std::string>());
    EXPECT_EQ(HashOfString(texts[i], "sha-256", &err, ENC_HEX), t["sha256"].get<std::string>());
    EXPECT_EQ(HashOfString(texts[i], "sha-1", &err, ENC_ZBASE32), t["sha1z"].get<std::string>());
    EXPECT_EQ(hexToZBase32(t["sha1"].get<std::string>(), &err), t["sha1z"].get<std::string>());
  }
  int64_t err = -1;
  EXPECT_EQ(GetRemainderFromGEM(base, exp, mod, &err), f["gem"].get<std::string>());

  // Keys made by the other side: we sign and encrypt, it verifies and decrypts.
  const std::string privateKey = f["privateKey"].get<std::string>(), publicKey = f["publicKey"].get<std::string>();
  const std::string message = HashOfString("login payload", "sha-256");
  const std::string signature = RSASign(message, privateKey, &err);
  ASSERT_EQ(err, 0) << signature;
  EXPECT_EQ(RSAVerify(message, signature, publicKey, &err), "");
  const std::string secret = GenerateRandomHEX(256);
  const std::string rsaCipher = RSAEncrypt(secret, publicKey, &err);
  ASSERT_EQ(err, 0) << rsaCipher;
  // The two runs are separate processes, so the private key has to travel back with the request.
  Json check = {{"privateKey", privateKey}, {"message", message}, {"signature", signature}, {"rsaCipher", rsaCipher}};
  JsonDoc verdict = jsonParse(runHelper(dir, "check", jsonCompose(check)));
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)["signature"].get<std::string>(), "ok");
  EXPECT_EQ((*verdict)["rsaPlain"].get<std::string>(), secret);
}

}  // namespace
