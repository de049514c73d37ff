// File to file encryption through the crypto binding: exact round trips and failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "support/netservers.h"
#include "support/testsupport.h"

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class CipherFile : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { ASSERT_EQ(InitCryptoDLL(), 1); }
  vt::TempDir dir{"cipherfile"};
};

TEST_P(CipherFile, RoundTripsExactly) {
  const size_t size = GetParam();
  const std::string plain = randomBytes(size, static_cast<unsigned>(size));
  vt::writeFile(dir / "plain", plain);
  for (const char* alg : {"cbc-aes-256", "ecb-aes-256", "cbc-tf-256", "ecb-tf-256"}) {
    const std::string key = GenerateRandomHEX(256);
    const std::string iv = std::string(alg).rfind("cbc", 0) == 0 ? GenerateRandomHEX(128) : "";
    int64_t err = -1;
    EXPECT_EQ(kelvox_CipherFile(1, alg, dir / "plain", key, dir / "enc", 2, iv, &err), "") << alg;
    ASSERT_EQ(err, 0) << alg;
    const std::string enc = vt::readFile(dir / "enc");
    EXPECT_EQ(enc.size(), (size / 16 + 1) * 16) << alg << ": PKCS#7 adds 1 to 16 bytes";
    err = -1;
    EXPECT_EQ(kelvox_CipherFile(0, alg, dir / "enc", key, dir / "dec", 2, iv, &err), "") << alg;
    ASSERT_EQ(err, 0) << alg;
    const std::string dec = vt::readFile(dir / "dec");
    ASSERT_EQ(dec.size(), plain.size()) << alg;
    EXPECT_TRUE(dec == plain) << alg;
  }
}

// The result of one library call whose destination is the write end of a
// pipe, given to it by its /proc path and read to its end by a thread of the
// test; the call's code in *rc.
std::string throughPipe(const std::function<int64_t(const std::string& path)>& call, int64_t* rc) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
  });
  *rc = call("/proc/self/fd/" + std::to_string(fds[1]));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return got;
}

// A pipe takes the very bytes a file would: the ciphertext an independent
// AES makes of the file, and back the exact plaintext.
TEST_P(CipherFile, APipeTakesTheBytesAFileWould) {
  const size_t size = GetParam();
  const std::string plain = randomBytes(size, static_cast<unsigned>(size) + 1);
  vt::writeFile(dir / "plain", plain);
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  // One call of the library's file cipher into a pipe: its result, its code in *rc.
  auto intoPipe = [&](int encrypt, const std::string& source, int64_t* rc) {
    return throughPipe(
        [&](const std::string& to) {
          int64_t err = -1;
          (void)kelvox_CipherFile(encrypt, "cbc-aes-256", source, key, to, 2, iv, &err);
          return err;
        },
        rc);
  };
  int64_t rc = -1;
  const std::string enc = intoPipe(1, dir / "plain", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(enc == vt::aesCbcPkcs7(true, key, iv, plain)) << "as an independent AES encrypts it";
  vt::writeFile(dir / "enc", enc);
  const std::string dec = intoPipe(0, dir / "enc", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(dec == plain);
}

// 0 bytes, 1 byte, one block, the piece size of the library's file loop and
// one past it, 5 MiB + 1 (the upload path's chunks are just under 5 MiB), and
// the sizes where big files (4 MiB and more, read by two readers in turn,
// ciphered and written at once) end exactly on a piece: a ciphertext of 4 MiB
// and of 9 MiB (the empty last read falls to either reader), a plaintext of
// 4 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, CipherFile,
                         ::testing::Values(0, 1, 15, 16, 17, 256u << 10, (256u << 10) + 1, 1u << 20, (1u << 20) + 1,
                                           (4u << 20) - 16, 4u << 20, 5u * 1024 * 1024 + 1, (9u << 20) - 16),
    [](const auto& info) { return std::to_string(info.param) + "bytes"; });

// The destination is written over and cut to the result's length rather than
// emptied first: the tail of an older, longer file there must not survive, on
// the small files' path and on the big files' one.
TEST(CipherFileOverwrite, ALongerOldDestinationEndsAsTheResult) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("cipherover");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  for (size_t size : {size_t{100}, (size_t{5} << 20) + 3}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string plain = randomBytes(size, 11);
    vt::writeFile(dir / "plain", plain);
    vt::writeFile(dir / "enc", randomBytes(size + (3u << 20), 12));
    vt::writeFile(dir / "dec", randomBytes(size + (3u << 20), 13));
    int64_t err = -1;
    ASSERT_EQ(kelvox_CipherFile(1, "cbc-aes-256", dir / "plain", key, dir / "enc", 2, iv, &err), "");
    EXPECT_EQ(vt::readFile(dir / "enc").size(), (size / 16 + 1) * 16);
    ASSERT_EQ(kelvox_CipherFile(0, "cbc-aes-256", dir / "enc", key, dir / "dec", 2, iv, &err), "");
    const std::string dec = vt::readFile(dir / "dec");
    ASSERT_EQ(dec.size(), plain.size());
    EXPECT_TRUE(dec == plain);
  }
}

TEST(CipherFileInterchange, FileAndBufferCiphersAgree) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("interchange");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  const std::string text = "a name in a box, encrypted as a file and as a text";
  vt::writeFile(dir / "plain", text);
  int64_t err = -1;
  ASSERT_EQ(kelvox_CipherFile(1, "cbc-aes-256", dir / "plain", key, dir / "enc", 2, iv, &err), "");
  const std::string enc = vt::readFile(dir / "enc");
  std::string hex;
  for (unsigned char c : enc) {
    static const char* d = "0123456789ABCDEF";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  EXPECT_EQ(EncryptString("cbc-aes-256", text, key, &err, iv), hex) << "pad schemes 1 and 2 pad alike";
}

TEST(CipherFileFailures, ReportTheLibraryTextAndCode) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("cipherfail");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  vt::writeFile(dir / "plain", "some content");
  int64_t err = 0;

  std::string text = kelvox_CipherFile(1, "cbc-aes-256", dir / "missing", key, dir / "out", 2, iv, &err);
  EXPECT_NE(err, 0);
  EXPECT_NE(text.find("missing"), std::string::npos) << text;

  err = 0;
  text = kelvox_CipherFile(1, "cbc-aes-256", dir / "plain", key, dir / "no/such/folder/out", 2, iv, &err);
  EXPECT_NE(err, 0);
  EXPECT_FALSE(text.empty());

  err = 0;
  text = kelvox_CipherFile(1, "cbc-aes-256", dir / "plain", key, dir / "plain", 2, iv, &err);
  EXPECT_EQ(err, CRYPTO_INVALID) << "source and destination the same file";
  EXPECT_EQ(vt::readFile(dir / "plain"), "some content");

  // Wrong key: the pad does not check; no half-written plaintext is left behind.
  ASSERT_EQ(kelvox_CipherFile(1, "cbc-aes-256", dir / "plain", key, dir / "enc", 2, iv, &err), "");
  err = 0;
  text = kelvox_CipherFile(0, "cbc-aes-256", dir / "enc", GenerateRandomHEX(256), dir / "dec", 2, iv, &err);
  if (err != 0) {
    EXPECT_FALSE(text.empty());
    struct stat st{};
    EXPECT_NE(stat((dir / "dec").c_str(), &st), 0) << "the failed output is removed";
  }
  // The same for a big file.
  vt::writeFile(dir / "big", std::string((6u << 20) + 5, 'b'));
  ASSERT_EQ(kelvox_CipherFile(1, "cbc-aes-256", dir / "big", key, dir / "big.enc", 2, iv, &err), "");
  err = 0;
  text = kelvox_CipherFile(0, "cbc-aes-256", dir / "big.enc", GenerateRandomHEX(256), dir / "big.dec", 2, iv, &err);
  if (err != 0) {
    EXPECT_FALSE(text.empty());
    struct stat st{};
    EXPECT_NE(stat((dir / "big.dec").c_str(), &st), 0) << "the failed output is removed";
  }
  const std::string bigEnc = vt::readFile(dir / "big.enc");
  vt::writeFile(dir / "big.cut", bigEnc.substr(0, bigEnc.size() - 1));
  err = 0;
  text = kelvox_CipherFile(0, "cbc-aes-256", dir / "big.cut", key, dir / "big.dec", 2, iv, &err);
  EXPECT_NE(err, 0);
  EXPECT_FALSE(text.empty());

  // A truncated ciphertext (not whole blocks).
  const std::string enc = vt::readFile(dir / "enc");
  vt::writeFile(dir / "cut", enc.substr(0, enc.size() - 3));
  err = 0;
  text = kelvox_CipherFile(0, "cbc-aes-256", dir / "cut", key, dir / "dec", 2, iv, &err);
  EXPECT_NE(err, 0);
  EXPECT_FALSE(text.empty());
}

// A source that changes while the library streams it into a pipe, and a
// reader of the pipe that goes away. The test holds the library back by
// reading the pipe (64 KiB) only after the change, when the library has read
// a piece of the source at most: an encryption takes the source as it ends
// up; a decryption whose source ends mid-block or in a block that is no pad
// is refused; a reader gone fails the call with 85 instead of ending the
// process, and leaves no SIGPIPE behind on the calling thread.
TEST(CipherFilePipe, ASourceChangedWhileReadAndAReaderThatGoesAway) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("cipherpipe");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  const std::string plain = randomBytes(4u << 20, 41);
  const std::string enc = *vt::aesCbcPkcs7(true, key, iv, plain);
  // A block that, appended to `enc`, makes its last block no pad.
  std::string stray;
  for (char x = 'a'; stray.empty() && x <= 'z'; ++x)
    if (!vt::aesCbcPkcs7(false, key, iv, enc + std::string(16, x))) stray = std::string(16, x);
  ASSERT_FALSE(stray.empty());
  struct Case {
    const char* label;
    bool encrypt;
    std::function<void(const std::string& source)> change;
    bool readerLeaves;
    int64_t rc;  // the code expected; for 0 the result is the cipher of the source as it ended up
  } cases[] = {
      {"encrypting a source that shrinks", true, [](const std::string& f) { EXPECT_EQ(::truncate(f.c_str(), (3 << 20) + 5), 0); },
       false, 0},
      {"encrypting a source that grows", true,
       [](const std::string& f) { std::ofstream(f, std::ios::binary | std::ios::app) << std::string(1000, 'g'); },
       false, 0},
      {"decrypting a source cut mid-block", false, [](const std::string& f) { EXPECT_EQ(::truncate(f.c_str(), (3 << 20) + 5), 0); },
       false, 63},
      {"decrypting a source that grows by a block", false,
       [&](const std::string& f) { std::ofstream(f, std::ios::binary | std::ios::app) << stray; }, false, 63},
      {"a reader that goes away", true, [](const std::string&) {}, true, 85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string source = dir / "source";
    vt::writeFile(source, c.encrypt ? plain : enc);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
    int64_t rc = -1;
    bool sigpipeLeft = true;
    std::thread call([&] {
      (void)kelvox_CipherFile(c.encrypt ? 1 : 0, "cbc-aes-256", source, key, "/proc/self/fd/" + std::to_string(fds[1]),
                              2, iv, &rc);
      sigset_t pending;
      sigpending(&pending);
      sigpipeLeft = sigismember(&pending, SIGPIPE) == 1;
      ::close(fds[1]);
    });
    std::string got(65536, '\0');
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::read(fds[0], got.data() + have, got.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    got.resize(have);
    c.change(source);
    if (c.readerLeaves) {
      ::close(fds[0]);
    } else {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      ::close(fds[0]);
    }
    call.join();
    EXPECT_EQ(rc, c.rc);
    EXPECT_FALSE(sigpipeLeft);
    if (c.rc == 0) {
      const std::string now = vt::readFile(source);
      EXPECT_TRUE(got == vt::aesCbcPkcs7(c.encrypt, key, iv, now)) << "the cipher of the source as it ended up";
    }
  }
}

// A destination file that takes fewer bytes than written (the file size
// limit), on the small files' path and the big files' ones: 85, and nothing
// is left where the result was to be.
TEST(CipherFileFailures, AShortWriteFailsAndLeavesNoResult) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("ciphershort");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  struct Case {
    const char* label;
    bool encrypt;
    size_t size;
    uint64_t limit;
  } cases[] = {
      {"encrypting a small file", true, 100, 50},
      {"encrypting a big file", true, (6u << 20) + 5, 1u << 20},
      {"decrypting a small file", false, 100, 50},
      {"decrypting a big file", false, (6u << 20) + 5, 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string plain = randomBytes(c.size, 51);
    vt::writeFile(dir / "source", c.encrypt ? plain : *vt::aesCbcPkcs7(true, key, iv, plain));
    ::unlink((dir / "result").c_str());
    int64_t err = -1;
    std::string text;
    {
      vt::FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      text = kelvox_CipherFile(c.encrypt ? 1 : 0, "cbc-aes-256", dir / "source", key, dir / "result", 2, iv, &err);
    }
    EXPECT_EQ(err, 85) << text;
    EXPECT_FALSE(text.empty());
    struct stat st{};
    EXPECT_NE(::stat((dir / "result").c_str(), &st), 0) << "no half-written result";
  }
}

// Big files are decrypted in pieces of 1 MiB on several threads, each piece
// chained from the ciphertext block in front of it as the file holds it. CBC
// has no tag: a changed block spoils its own plaintext block and flips the
// same bits in the next one, across a piece border too; a change that spoils
// the pad is refused whichever piece the pad block falls in.
TEST(CipherFileTampered, AChangedBlockSpoilsWhatTheChainSpoilsAndABadPadIsRefused) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("ciphertamper");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  constexpr size_t kMiB = 1u << 20;
  struct Case {
    const char* label;
    size_t plainSize;  // whole blocks: the pad is one block of 16s
    size_t changedAt;  // the ciphertext byte flipped; npos: the pad's
  } cases[] = {
      {"a small file's pad", 4096, std::string::npos},
      {"a pad block alone in the last piece", 4 * kMiB, std::string::npos},
      {"a pad at the end of a longer last piece", 5 * kMiB + 64, std::string::npos},
      {"the last block of the second piece", 5 * kMiB + 64, 2 * kMiB - 1},
      {"the first block of the third piece", 5 * kMiB + 64, 2 * kMiB + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string plain = randomBytes(c.plainSize, 21);
    vt::writeFile(dir / "plain", plain);
    int64_t err = -1;
    ASSERT_EQ(kelvox_CipherFile(1, "cbc-aes-256", dir / "plain", key, dir / "enc", 2, iv, &err), "");
    std::string enc = vt::readFile(dir / "enc");
    ASSERT_EQ(enc.size(), c.plainSize + 16);
    vt::writeFile(dir / "dec", "an older file");
    if (c.changedAt == std::string::npos) {
      // The pad's last byte (16) comes out as 0 when the block before it changes so.
      enc[enc.size() - 17] = static_cast<char>(enc[enc.size() - 17] ^ 0x10);
      vt::writeFile(dir / "enc", enc);
      err = 0;
      EXPECT_FALSE(kelvox_CipherFile(0, "cbc-aes-256", dir / "enc", key, dir / "dec", 2, iv, &err).empty());
      EXPECT_EQ(err, 63);
      struct stat st{};
      EXPECT_NE(stat((dir / "dec").c_str(), &st), 0) << "no plaintext is left behind";
      continue;
    }
    enc[c.changedAt] = static_cast<char>(enc[c.changedAt] ^ 0x5a);
    vt::writeFile(dir / "enc", enc);
    ASSERT_EQ(kelvox_CipherFile(0, "cbc-aes-256", dir / "enc", key, dir / "dec", 2, iv, &err), "");
    std::string dec = vt::readFile(dir / "dec");
    ASSERT_EQ(dec.size(), plain.size());
    const size_t block = c.changedAt / 16 * 16;
    EXPECT_NE(dec.substr(block, 16), plain.substr(block, 16)) << "the changed block's own plaintext is spoilt";
    EXPECT_EQ(static_cast<unsigned char>(dec[c.changedAt + 16] ^ plain[c.changedAt + 16]), 0x5a)
        << "the next block carries the flipped bits";
    // Everything else is as it was.
    dec.replace(block, 16, plain, block, 16);
    dec[c.changedAt + 16] = plain[c.changedAt + 16];
    EXPECT_TRUE(dec == plain);
  }
}

TEST(CipherFileSecrets, DecryptedFilesAreOnlyReadableByTheOwner) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("ciphermode");
  const std::string key = GenerateRandomHEX(256);
  vt::writeFile(dir / "plain", "x");
  int64_t err = -1;
  ASSERT_EQ(kelvox_CipherFile(1, "ecb-aes-256", dir / "plain", key, dir / "enc", 2, "", &err), "");
  ASSERT_EQ(kelvox_CipherFile(0, "ecb-aes-256", dir / "enc", key, dir / "dec", 2, "", &err), "");
  struct stat st{};
  ASSERT_EQ(stat((dir / "dec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// The library keeps its file buffers from one call to the next; the plain
// bytes it decrypted there must not stay in them after the call returns. The
// plaintext is one 32-byte block over and over, made and encrypted by another
// program, so that this process never holds it: the test knows the block only
// masked, and looks for it through the whole of its own writable memory.
TEST(CipherFileSecrets, NoPlainBlockStaysInTheProcessAfterADecryption) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("cipherwipe");
  const std::string key = GenerateRandomHEX(256), iv = GenerateRandomHEX(128);
  constexpr unsigned char kMask = 0xa5;
  const std::string script =
      "import sys, hashlib\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "from cryptography.hazmat.primitives import padding\n"
      "b = hashlib.sha256(b'cipherwipe' + sys.argv[3].encode()).digest()\n"
      "p = padding.PKCS7(128).padder()\n"
      "plain = p.update(b * (int(sys.argv[4]) // 32)) + p.finalize()\n"
      "e = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.CBC(bytes.fromhex(sys.argv[2]))).encryptor()\n"
      "open(sys.argv[5], 'wb').write(e.update(plain) + e.finalize())\n"
      "print(bytes(x ^ 0xa5 for x in b).hex())\n";
  // A small file (one buffer on the calling thread) and one shared out in
  // pieces among threads.
  for (const size_t size : {size_t{96} << 10, (size_t{6} << 20) + 4096}) {
    SCOPED_TRACE(size);
    const std::string enc = dir / "enc";
    std::string masked;
    ASSERT_EQ(vt::runProgram({"/usr/bin/python3", "-c", script, key, iv, std::to_string(size), std::to_string(size),
                              enc},
                             &masked),
              0);
    ASSERT_GE(masked.size(), 64u);
    unsigned char needle[32];  // the block, masked
    for (size_t i = 0; i < 32; ++i) needle[i] = static_cast<unsigned char>(std::stoi(masked.substr(2 * i, 2), nullptr, 16));
    int64_t err = -1;
    ASSERT_EQ(kelvox_CipherFile(0, "cbc-aes-256", enc, key, dir / "dec", 2, iv, &err), "");
    ASSERT_EQ(err, 0);
    struct stat st{};
    ASSERT_EQ(stat((dir / "dec").c_str(), &st), 0);
    ASSERT_EQ(static_cast<size_t>(st.st_size), size / 32 * 32);

    // Every writable mapping of a sane size (the sanitizers' shadow
    // reservations are far bigger and hold no data of ours), the stacks of
    // the calling thread and of the library's finished threads included:
    // the vector registers the cipher leaves its last blocks in are saved
    // there by the dynamic linker as it resolves a symbol's first call.
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    std::vector<unsigned char> buf(1u << 20);
    std::string line, found;
    size_t scanned = 0;
    while (found.empty() && std::getline(maps, line)) {
      unsigned long from = 0, to = 0;
      char perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w') continue;
      if (to - from > (512ul << 20) || line.find("[v") != std::string::npos) continue;
      for (unsigned long at = from; at < to && found.empty(); at += buf.size() - 31) {
        const ssize_t got = ::pread(mem, buf.data(), std::min<unsigned long>(buf.size(), to - at), static_cast<off_t>(at));
        if (got < 32) break;
        scanned += static_cast<size_t>(got);
        const unsigned char* const end = buf.data() + got - 31;
        for (const unsigned char* p = buf.data(); p < end; ++p) {
          p = static_cast<const unsigned char*>(std::memchr(p, needle[0] ^ kMask, static_cast<size_t>(end - p)));
          if (!p) break;
          size_t k = 1;
          while (k < 32 && (p[k] ^ kMask) == needle[k]) ++k;
          if (k == 32) {
            found = line;
            break;
          }
        }
      }
    }
    ::close(mem);
    // The scan's copy of a block it found must not be found by the next run.
    explicit_bzero(buf.data(), buf.size());
    EXPECT_GT(scanned, size_t{1} << 20);
    EXPECT_EQ(found, "") << "a plain block is still in memory";
  }
}

TEST(HashOfFileBig, RunningHashOverPiecesMatchesTheFileDigest) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  vt::TempDir dir("hashfile");
  const std::string data = randomBytes(3u * 1024 * 1024 + 7, 7);
  vt::writeFile(dir / "f", data);
  for (const char* alg : {"sha-1", "sha-256"}) {
    int64_t err = -1;
    int64_t h = HashInit(alg, &err);
    ASSERT_NE(h, 0);
    for (size_t pos = 0; pos < data.size(); pos += 65521)
      ASSERT_EQ(HashUpdate(h, data.data() + pos, static_cast<int64_t>(std::min<size_t>(65521, data.size() - pos))), 0);
    const std::string running = HashFinish(h, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(HashOfFile(dir / "f", alg, &err), running);
    EXPECT_EQ(HashOfMemory(data.data(), static_cast<int64_t>(data.size()), alg, &err), running);
  }
  int64_t err = 0;
  EXPECT_EQ(HashOfFile(dir / "missing", "sha-1", &err), "");
  EXPECT_NE(err, 0);
}

}  // namespace
