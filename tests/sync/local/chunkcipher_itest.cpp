// Chunk encryption and decryption through the crypto library: names, sizes, round trips, failures and leftovers.
#include "sync/local/chunkcipher.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "support/netservers.h"
#include "support/testsupport.h"
#include "sync/local/chunkahead.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kChunk = 5242879;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(gen());
  return s;
}

std::string chunkSha1Hex(const std::string& bytes, bool upper) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every entry of a folder, name -> content size.
std::map<std::string, int64_t> listing(const std::string& dir) {
  std::map<std::string, int64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = static_cast<int64_t>(e.file_size());
  return out;
}


class ChunkCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitCryptoDLL(), 1);
    appState.quitFlag = false;
  }
  void TearDown() override {
    setChunkDoneHook(nullptr);
    setChunkCipherWithoutProc(false);
    setChunkCipherWithoutSplice(false);
    appState.quitFlag = false;
  }

  // The plain bytes of a chunk folder as an independent AES decrypts its
  // chunks 1, 2, ... in order; nullopt when one does not decrypt.
  std::optional<std::string> independentPlain(const std::string& folder) const {
    std::string plain;
    for (int64_t n = 1;; ++n) {
      const std::string name = findChunkFile(folder, n);
      if (name.empty()) return plain;
      const auto piece = vt::aesCbcPkcs7(false, key, iv, vt::readFile(folder + "/" + name));
      if (!piece) return std::nullopt;
      plain += *piece;
    }
  }

  // Encrypts `piece` as chunk n of `folder` the way the other side makes them.
  std::string makeChunk(const std::string& folder, int64_t n, const std::string& piece) {
    fs::create_directories(folder);
    vt::writeFile(dir / "piece", piece);
    int64_t rc = -1;
    const std::string stem = folder + "/" + std::to_string(n) + "_";
    EXPECT_EQ(cipherFileEncrypt("cbc-aes-256", dir / "piece", key, stem, &rc, iv), "");
    EXPECT_EQ(rc, 0);
    const std::string name = std::to_string(n) + "_" + chunkSha1Hex(vt::readFile(stem), true);
    fs::rename(stem, folder + "/" + name);
    return name;
  }

  vt::TempDir dir{"chunks"};
  const std::string key = GenerateRandomHEX(256);
  const std::string iv = GenerateRandomHEX(128);
};

// Every size around a block and a chunk, each checked by an independent
// decryption of the chunk files; some also where /proc gives the library no
// path to the chunk cipher's own descriptors (plain bytes through files).
TEST_F(ChunkCipher, RoundTripsEverySizeAroundTheChunkBoundary) {
  struct Case {
    int64_t size, chunks;
    bool withoutProc;
    bool withoutSplice = false;  // the plain bytes copied into the library's pipe
  } cases[] = {{0, 1, false},          {1, 1, false},          {15, 1, false},          {16, 1, false},
               {17, 1, false},         {kChunk - 1, 1, false}, {kChunk, 2, false},      {kChunk + 1, 2, false},
               {2 * kChunk - 1, 2, false}, {2 * kChunk, 3, false}, {0, 1, true},        {17, 1, true},
               {kChunk + 1, 2, true},  {0, 1, false, true},    {kChunk + 1, 2, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.withoutProc ? " without /proc" : "") +
                 (c.withoutSplice ? " without splice" : ""));
    setChunkCipherWithoutProc(c.withoutProc);
    setChunkCipherWithoutSplice(c.withoutSplice);
    const std::string plain = randomBytes(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
    const std::string src = dir / "src", chunks = dir / ("c" + std::to_string(c.size)), out = dir / "out";
    vt::writeFile(src, plain);
    ASSERT_EQ(encryptToChunks(src, chunks, key, iv), 0);
    EXPECT_EQ(vt::modeOf(chunks), 0700u);

    const auto entries = listing(chunks);
    ASSERT_EQ(static_cast<int64_t>(entries.size()), c.chunks) << "no plain or half-made leftovers";
    int64_t n = 1;
    for (const auto& [name, size] : entries) {
      const std::string prefix = std::to_string(n) + "_";
      ASSERT_EQ(name.substr(0, prefix.size()), prefix);
      const std::string h = name.substr(prefix.size());
      EXPECT_EQ(h.size(), 40u);
      EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](char ch) { return std::isdigit(ch) || (ch >= 'A' && ch <= 'F'); }));
      EXPECT_EQ(h, chunkSha1Hex(vt::readFile(chunks + "/" + name), true)) << "the name is the chunk's SHA-1";
      const int64_t piece = std::min<int64_t>(kChunk, c.size - (n - 1) * kChunk);
      EXPECT_EQ(size, (piece / 16 + 1) * 16) << "chunk " << n;
      EXPECT_EQ(vt::modeOf(chunks + "/" + name), 0600u);
      ++n;
    }
    EXPECT_TRUE(independentPlain(chunks) == plain) << "the chunks decrypt elsewhere to the source";

    PlainDigest digest;
    ASSERT_EQ(decryptFromChunks(chunks, out, key, "cbc-aes-256", iv, &digest), 0);
    EXPECT_TRUE(vt::readFile(out) == plain) << "byte-identical";
    EXPECT_EQ(digest.size, c.size);
    EXPECT_EQ(digest.sha1, chunkSha1Hex(plain, false));
    EXPECT_EQ(vt::modeOf(out), 0600u);
    EXPECT_EQ(listing(chunks).size(), entries.size()) << "the chunks stay for the caller";
    fs::remove_all(chunks);
  }
}

TEST_F(ChunkCipher, AChunkDecryptsWithAnIndependentImplementation) {
  const std::string plain = randomBytes(static_cast<size_t>(kChunk + 100), 7);
  vt::writeFile(dir / "src", plain);
  ASSERT_EQ(encryptToChunks(dir / "src", dir / "c", key, iv), 0);
  for (int64_t n : {1, 2}) {
    SCOPED_TRACE(n);
    const std::string name = findChunkFile(dir / "c", n);
    ASSERT_FALSE(name.empty());
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "from cryptography.hazmat.primitives import padding\n"
        "k, iv = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])\n"
        "d = Cipher(algorithms.AES(k), modes.CBC(iv)).decryptor()\n"
        "u = padding.PKCS7(128).unpadder()\n"
        "p = d.update(open(sys.argv[3], 'rb').read()) + d.finalize()\n"
        "open(sys.argv[4], 'wb').write(u.update(p) + u.finalize())\n";
    const std::string out = dir / "independent";
    std::string ignored;
    ASSERT_EQ(vt::runProgram({"/usr/bin/python3", "-c", script, key, iv, dir / ("c/" + name), out}, &ignored), 0);
    EXPECT_TRUE(vt::readFile(out) == plain.substr(static_cast<size_t>((n - 1) * kChunk), static_cast<size_t>(kChunk)));
  }
}

TEST_F(ChunkCipher, DecryptionTakesOnlyWholeChunksInOrder) {
  const std::string p1 = "first piece", p2 = randomBytes(40000, 2), p3 = "third";
  struct Case {
    std::string label;
    std::function<void(const std::string& folder)> setUp;
    std::string expected;
  } cases[] = {
      {"1, 2 and 4: the gap ends the file",
       [&](const std::string& f) {
         makeChunk(f, 1, p1);
         makeChunk(f, 2, p2);
         makeChunk(f, 4, p3);
       },
       p1 + p2},
      {"an empty folder gives an empty file", [&](const std::string& f) { fs::create_directories(f); }, ""},
      {"an empty chunk file is skipped",
       [&](const std::string& f) {
         makeChunk(f, 1, p1);
         vt::writeFile(f + "/2_" + std::string(40, 'A'), "");
         makeChunk(f, 3, p3);
       },
       p1 + p3},
      {"leftovers beside a chunk change nothing",
       [&](const std::string& f) {
         makeChunk(f, 1, p1);
         const std::string name = makeChunk(f, 2, p2);
         vt::writeFile(f + "/" + name + ".dec", "stale plain bytes of an earlier run");
         vt::writeFile(f + "/2_", "half a download");
         vt::writeFile(f + "/3_", "half a download");
       },
       p1 + p2},
  };
  int i = 0;
  for (const auto& c : cases) {
    for (const char* slash : {"", "/"}) {
      SCOPED_TRACE(c.label + std::string(" folder ending with '") + slash + "'");
      const std::string folder = dir / ("d" + std::to_string(i++)), out = dir / "out";
      c.setUp(folder);
      const auto before = listing(folder);
      EXPECT_EQ(decryptFromChunks(folder + slash, out, key, "cbc-aes-256", iv), 0);
      EXPECT_TRUE(vt::readFile(out) == c.expected);
      EXPECT_TRUE(fs::exists(out));
      EXPECT_EQ(listing(folder), before);
    }
  }
}

TEST_F(ChunkCipher, DecryptionFailuresLeaveNoOutputAndKeepTheChunks) {
  const std::string folder = dir / "cut", out = dir / "out";
  makeChunk(folder, 1, "a whole first piece");
  const std::string second = makeChunk(folder, 2, randomBytes(100, 3));
  std::string bytes = vt::readFile(folder + "/" + second);
  bytes.pop_back();
  vt::writeFile(folder + "/" + second, bytes);
  vt::writeFile(out, "an old output");
  const auto before = listing(folder);
  const int64_t rc = decryptFromChunks(folder, out, key, "cbc-aes-256", iv);
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(rc == 68 || rc == 69 || rc == 73 || rc == 77 || rc == 85 || rc == 98) << rc << " is the library's";
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(listing(folder), before);

  EXPECT_EQ(decryptFromChunks(dir / "missing", out, key, "cbc-aes-256", iv), 77);
  EXPECT_EQ(decryptFromChunks("", out, key, "cbc-aes-256", iv), 77);
  EXPECT_EQ(decryptFromChunks(folder, "", key, "cbc-aes-256", iv), 77);
  EXPECT_FALSE(fs::exists(out));
}

// Chunk n + 1 is decrypted while chunk n is written: a failure on either
// side ends both, with the failing side's code, no output and the chunks kept.
TEST_F(ChunkCipher, AFailureMidwayEndsBothSidesOfTheDecryption) {
  const std::string plain = randomBytes(static_cast<size_t>(3 * kChunk + 10), 11);
  vt::writeFile(dir / "src", plain);
  struct Case {
    std::string label;
    bool cutThird;        // chunk 3 loses its last byte: the library refuses it
    rlim_t outputLimit;   // the most the output may grow to (RLIM_INFINITY: no limit)
    int64_t expected;     // -1: the library's own code
  } cases[] = {
      {"a bad chunk after two good ones", true, RLIM_INFINITY, -1},
      {"the output cannot take the second chunk", false, static_cast<rlim_t>(kChunk + kChunk / 2), 73},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = dir / "mid", out = dir / "out";
    fs::remove_all(folder);
    ASSERT_EQ(encryptToChunks(dir / "src", folder, key, iv), 0);
    if (c.cutThird) {
      const std::string third = folder + "/" + findChunkFile(folder, 3);
      std::string bytes = vt::readFile(third);
      bytes.pop_back();
      vt::writeFile(third, bytes);
    }
    const auto before = listing(folder);
    int64_t rc = 0;
    {
      vt::FileSizeLimit limit(c.outputLimit);
      ASSERT_TRUE(limit.ok());
      rc = decryptFromChunks(folder, out, key, "cbc-aes-256", iv);
    }
    if (c.expected >= 0) {
      EXPECT_EQ(rc, c.expected);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_FALSE(rc == 68 || rc == 69 || rc == 73 || rc == 77 || rc == 85 || rc == 98) << rc << " is the library's";
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(listing(folder), before);
  }
}

// Chunks spoilt after they were made. CBC has no tag: a changed byte spoils
// its block and the next, and the decryption goes on; what it writes is what
// an independent decryption makes of the changed chunk, and its digest is of
// those bytes, so the placement's check of the version's SHA-1 refuses it. A
// change that spoils a pad, or a chunk whose length is no longer whole
// blocks, is refused by the library: no output, the chunks kept.
TEST_F(ChunkCipher, ASpoiltChunkDecryptsAsElsewhereOrIsRefused) {
  const std::string plain = randomBytes(static_cast<size_t>(2 * kChunk + 100), 31);
  vt::writeFile(dir / "src", plain);
  ASSERT_EQ(encryptToChunks(dir / "src", dir / "ready", key, iv), 0);
  struct Case {
    const char* label;
    std::function<void(std::string& chunk)> spoil;
    bool refused;
  } cases[] = {
      {"a byte flipped in the middle", [](std::string& c) { c[c.size() / 2] ^= 0x40; }, false},
      {"a byte flipped in the first block", [](std::string& c) { c[3] ^= 0x01; }, false},
      {"the pad spoilt", [](std::string& c) { c[c.size() - 17] ^= 0x10; }, true},
      {"cut mid-block", [](std::string& c) { c.resize(c.size() - 5); }, true},
      // One whose last block does not end in a pad (any block would with a
      // chance of about 1 in 256).
      {"a stray block appended",
       [&](std::string& c) {
         for (char x = 'a'; x <= 'z'; ++x)
           if (!vt::aesCbcPkcs7(false, key, iv, c + std::string(16, x))) {
             c += std::string(16, x);
             return;
           }
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = dir / "spoilt", out = dir / "out";
    fs::remove_all(folder);
    fs::copy(dir / "ready", folder);
    const std::string second = folder + "/" + findChunkFile(folder, 2);
    std::string bytes = vt::readFile(second);
    c.spoil(bytes);
    vt::writeFile(second, bytes);
    const auto before = listing(folder);
    PlainDigest digest;
    const int64_t rc = decryptFromChunks(folder, out, key, "cbc-aes-256", iv, &digest);
    const auto elsewhere = independentPlain(folder);
    EXPECT_EQ(listing(folder), before);
    if (c.refused) {
      EXPECT_NE(rc, 0);
      EXPECT_FALSE(elsewhere.has_value()) << "the independent decryption refuses it too";
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(elsewhere.has_value());
    const std::string got = vt::readFile(out);
    EXPECT_TRUE(got == *elsewhere) << "as an independent decryption makes it";
    EXPECT_FALSE(got == plain);
    EXPECT_EQ(digest.size, static_cast<int64_t>(got.size()));
    EXPECT_EQ(digest.sha1, chunkSha1Hex(got, false)) << "the digest is of the bytes written";
    EXPECT_NE(digest.sha1, chunkSha1Hex(plain, false));
  }
}

TEST_F(ChunkCipher, TheOutputIsNeverWrittenThroughALink) {
  const std::string folder = dir / "c", outside = dir / "outside";
  makeChunk(folder, 1, "secret content");
  vt::writeFile(outside, "keep me");
  fs::create_symlink(outside, dir / "out");
  EXPECT_EQ(decryptFromChunks(folder, dir / "out", key, "cbc-aes-256", iv), 85);
  EXPECT_EQ(vt::readFile(outside), "keep me");
}

TEST_F(ChunkCipher, EncryptionStopsCleanly) {
  const std::string src = dir / "src", chunks = dir / "chunks";
  vt::writeFile(src, randomBytes(static_cast<size_t>(2 * kChunk + 10), 5));
  int64_t calls = 0;

  // The quit flag stops after the chunk under way, leaving no folder.
  setChunkDoneHook([&](int64_t) {
    ++calls;
    appState.quitFlag = true;
  });
  EXPECT_EQ(encryptToChunks(src, chunks, key, iv), 98);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(chunks));
  appState.quitFlag = false;

  // A source that shrinks while it is read.
  setChunkDoneHook([&](int64_t n) {
    if (n == 1) fs::resize_file(src, static_cast<uintmax_t>(kChunk + 5));
  });
  EXPECT_EQ(encryptToChunks(src, chunks, key, iv), 73);
  EXPECT_FALSE(fs::exists(chunks));
  setChunkDoneHook(nullptr);

  // A source that grows while it is read: the chunks are those of the bytes
  // it held when the encryption began, as an independent decryption shows.
  const std::string grown = randomBytes(static_cast<size_t>(kChunk + 10), 6);
  vt::writeFile(src, grown);
  setChunkDoneHook([&](int64_t n) {
    if (n == 1) std::ofstream(src, std::ios::binary | std::ios::app) << std::string(kChunk, 'g');
  });
  EXPECT_EQ(encryptToChunks(src, chunks, key, iv), 0);
  setChunkDoneHook(nullptr);
  EXPECT_EQ(listing(chunks).size(), 2u);
  EXPECT_TRUE(independentPlain(chunks) == grown);
  fs::remove_all(chunks);

  // A chunk file that takes fewer bytes than written (the file size limit
  // below the chunk, above its plain bytes held in memory) stops with 73.
  vt::writeFile(src, randomBytes(4096, 8));
  {
    int64_t rc = 0;
    {
      vt::FileSizeLimit limit(4100);
      ASSERT_TRUE(limit.ok());
      rc = encryptToChunks(src, chunks, key, iv);
    }
    EXPECT_EQ(rc, 73);
    EXPECT_FALSE(fs::exists(chunks));
  }

  // Sources that are missing, a folder, or cannot be read.
  EXPECT_EQ(encryptToChunks(dir / "missing", chunks, key, iv), 77);
  EXPECT_EQ(encryptToChunks(dir.path(), chunks, key, iv), 77);
  EXPECT_EQ(encryptToChunks("", chunks, key, iv), 77);
  EXPECT_EQ(encryptToChunks(src, "", key, iv), 77);
  // A socket in the source's place cannot be opened, not even by root.
  const std::string sock = dir / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(encryptToChunks(sock, chunks, key, iv), 69);
  ::close(s);
  if (::geteuid() != 0) {
    ::chmod(src.c_str(), 0);
    EXPECT_EQ(encryptToChunks(src, chunks, key, iv), 69);
  }
  EXPECT_FALSE(fs::exists(chunks));

  // A cipher failure (a key the library refuses) removes the folder too.
  vt::writeFile(dir / "small", "x");
  EXPECT_NE(encryptToChunks(dir / "small", chunks, "00", iv), 0);
  EXPECT_FALSE(fs::exists(chunks));
}

// Chunks made while their source is still being copied read only bytes the
// copy has written: each chunk asks for its end first (here the source grows
// only when asked, so a read before asking finds it short) and comes out as
// from the whole file. The encryption thread waits for the copy's reports; a
// copy that fails midway stops it while it waits for bytes that never come.
TEST_F(ChunkCipher, ChunksMadeBehindACopyReadOnlyWhatTheCopyReported) {
  const int64_t size = 2 * kChunk + 100;
  const std::string plain = randomBytes(static_cast<size_t>(size), 77);
  const std::string whole = dir / "whole", ref = dir / "ref/", copy = dir / "copy", folder = dir / "post/";
  vt::writeFile(whole, plain);
  ASSERT_EQ(encryptToChunks(whole, ref, key, iv), 0);

  vt::writeFile(copy, "");
  std::vector<int64_t> asked;
  std::vector<std::string> names;
  EXPECT_EQ(encryptChunksFrom(
                copy, folder, key, iv, 1, size,
                [&](int64_t, const std::string& name) {
                  names.push_back(name);
                  return true;
                },
                [&](int64_t end) {
                  const int64_t from = asked.empty() ? 0 : asked.back();
                  asked.push_back(end);
                  std::ofstream(copy, std::ios::binary | std::ios::app)
                      .write(plain.data() + from, static_cast<std::streamsize>(end - from));
                  return true;
                }),
            0);
  EXPECT_EQ(asked, (std::vector<int64_t>{kChunk, 2 * kChunk, size}));
  EXPECT_EQ(names, (std::vector<std::string>{findChunkFile(ref, 1), findChunkFile(ref, 2), findChunkFile(ref, 3)}));
  fs::remove_all(folder);

  fs::create_directories(folder);
  vt::writeFile(copy, plain.substr(0, static_cast<size_t>(kChunk + 10)));
  ChunkAhead ahead;
  ahead.copiedUpTo(kChunk + 10);
  ASSERT_TRUE(ahead.start(copy, folder, key, iv, size, true, "cbc-aes-256|" + iv));
  int64_t rc = 0;
  EXPECT_EQ(ahead.await(1, &rc), findChunkFile(ref, 1));
  EXPECT_EQ(vt::readFile(folder + "cipher"), "cbc-aes-256|" + iv) << "the recipe is there with the first chunk";
  EXPECT_EQ(vt::readFile(folder + "made"), "1");
  // The copy fails: chunk 2's bytes never come.
  auto stopped = std::async(std::launch::async, [&] { return ahead.stop(); });
  if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end the wait for the copy";
    ahead.copiedUpTo(size);
  }
  EXPECT_EQ(stopped.get(), 98);
  EXPECT_TRUE(findChunkFile(folder, 2).empty());
  EXPECT_FALSE(fs::exists(folder + "done"));
}

// The encryption beside a post: while the copy is written only chunk 1 is
// made, even when the bytes of the next ones are there; chunk 2 once the copy
// is whole; the chunks after it once the first request went out, then at
// most kChunksAhead beyond the last chunk posted.
TEST_F(ChunkCipher, ChunksAheadOfThePostingFollowTheCopyAndThePosting) {
  constexpr int64_t kAhead = ChunkAhead::kChunksAhead;
  const int64_t count = kAhead + 3;
  const int64_t size = (count - 1) * kChunk + 50;
  const std::string plain = randomBytes(static_cast<size_t>(size), 78);
  const std::string copy = dir / "copy", folder = dir / "post/";
  vt::writeFile(copy, plain);
  fs::create_directories(folder);
  // A chunk the thread should not have made yet would show within this.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  const auto madeCount = [&] { return vt::readFile(folder + "made"); };

  ChunkAhead ahead;
  ahead.copiedUpTo(size - 1);
  ASSERT_TRUE(ahead.start(copy, folder, key, iv, size, true));
  int64_t rc = 0;
  EXPECT_FALSE(ahead.await(1, &rc).empty());
  settle();
  EXPECT_EQ(madeCount(), "1") << "the copy is not whole yet";
  ahead.copiedUpTo(size);
  EXPECT_FALSE(ahead.await(2, &rc).empty());
  settle();
  EXPECT_EQ(madeCount(), "2") << "the first request has not gone out";
  ahead.posted(1);
  EXPECT_FALSE(ahead.await(1 + kAhead, &rc).empty());
  settle();
  EXPECT_EQ(madeCount(), std::to_string(1 + kAhead));
  ahead.posted(2);
  EXPECT_FALSE(ahead.await(2 + kAhead, &rc).empty());
  settle();
  EXPECT_EQ(madeCount(), std::to_string(2 + kAhead));
  EXPECT_EQ(ahead.finish(), 0);
  EXPECT_EQ(madeCount(), std::to_string(count));
  EXPECT_TRUE(fs::exists(folder + "done"));
  for (int64_t n = 1; n <= count; ++n) EXPECT_FALSE(findChunkFile(folder, n).empty()) << n;
}

TEST(ChunkIo, CopyMovesExactlyTheLengthOrSaysWhy) {
  vt::TempDir dir("iocopy");
  const std::string data = randomBytes(1000, 9);
  vt::writeFile(dir / "in", data);
  struct Case {
    int64_t length, buffer, rc;
  } cases[] = {{1000, 7, 0}, {1000, 5000, 0}, {999, 1000, 0}, {1001, 64, 73}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.buffer));
    int in = ::open((dir / "in").c_str(), O_RDONLY);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(ioCopy(ioReadFile, &in, ioWriteFile, &out, c.length, c.buffer, "test", 0), c.rc);
    ::close(in);
    ::close(out);
    if (c.rc == 0) {
      EXPECT_EQ(vt::readFile(dir / "out"), data.substr(0, static_cast<size_t>(c.length)));
    }
  }
  // A write side that takes less than it is given.
  int in = ::open((dir / "in").c_str(), O_RDONLY);
  int full = ::open("/dev/full", O_WRONLY);
  if (full >= 0) {
    EXPECT_EQ(ioCopy(ioReadFile, &in, ioWriteFile, &full, 100, 10, "test", 0), 73);
    ::close(full);
  }
  ::close(in);
}

}  // namespace
