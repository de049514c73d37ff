// Eight threads hash and encrypt through the binding at once and each gets its own correct result.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "support/testsupport.h"

namespace {

TEST(KelvoxThreads, EightThreadsHashAndEncryptAtOnce) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("threads");
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const std::string key = GenerateRandomHEX(256);
      const std::string iv = GenerateRandomHEX(128);
      const std::string path = dir / ("f" + std::to_string(t));
      for (int r = 0; r < kRounds; ++r) {
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(r) + std::string(t * 7, 'x');
        int64_t err = -1;
        if (HashOfString("abc", "sha-1", &err) != "A9993E364706816ABA3E25717850C26C9CD0D89D" || err) ++wrong;
        const std::string c = EncryptString(r % 2 ? "cbc-aes-256" : "ecb-tf-256", text, key, &err, r % 2 ? iv : "");
        if (err || DecryptString(r % 2 ? "cbc-aes-256" : "ecb-tf-256", c, key, &err, r % 2 ? iv : "") != text || err)
          ++wrong;
        // A running hash per thread, interleaved with the other calls.
        int64_t h = HashInit("sha-256", &err);
        if (!h || HashUpdate(h, "a", 1) || HashUpdate(h, "bc", 2) ||
            HashFinish(h, &err) != "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
          ++wrong;
        // Each thread's failing call leaves its own error text.
        if (!HashOfString("x", "sha-" + std::to_string(t + 1000), &err).empty() || err != CRYPTO_INVALID ||
            getCryptoError().find(std::to_string(t + 1000)) == std::string::npos)
          ++wrong;
        if (r % 8 == 0) {
          // The first round takes a big file, which the library reads, ciphers and writes at once.
          vt::writeFile(path, r == 0 ? std::string((4u << 20) + static_cast<size_t>(t) * 1001, 'a' + t) : text);
          const std::string content = vt::readFile(path);
          if (!kelvox_CipherFile(1, "cbc-aes-256", path, key, path + ".enc", 2, iv, &err).empty() ||
              !kelvox_CipherFile(0, "cbc-aes-256", path + ".enc", key, path + ".dec", 2, iv, &err).empty() ||
              vt::readFile(path + ".dec") != content)
            ++wrong;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
