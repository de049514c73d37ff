// Encrypting a post's chunks on a thread of their own while the chunks before them are posted, and making the
// chunks of a post again whose encryption was cut off.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct BoxCredentials;  // store/boxcreds.h

// The chunks of a post, made on a thread of their own: while the copy of the
// file is written only chunk 1 (the first request needs it; the others would
// take the cores the copy runs on), then chunk 2 beside the first request,
// and once the provider has answered that one, up to kChunksAhead chunks
// ahead of the last one posted. So encrypting the next chunks overlaps
// posting chunk n while the chunk files waiting stay few: a chunk takes about
// as long to make as to post, and either may be held up for a moment on a
// busy machine; with a few chunks in hand the posting does not wait for one.
// Each chunk's number is written to the folder's "made" file before the chunk
// may be posted, and "done" follows the last one: a post cut off in between
// is completed from its plain copy by completeCutChunks.
class ChunkAhead {
 public:
  static constexpr int64_t kChunksAhead = 4;

  ChunkAhead() = default;
  ChunkAhead(const ChunkAhead&) = delete;
  ChunkAhead& operator=(const ChunkAhead&) = delete;
  ~ChunkAhead() { (void)stop(); }

  // Starts encrypting `source` (exactly `size` bytes) into `folder` (ending
  // with "/") under the key and IV (hex). false when the thread cannot start.
  // `behindCopy`: the source is still to be written by a copy that reports
  // its progress with copiedUpTo; each chunk is read once its bytes are
  // there, and the chunks after the first once all `size` bytes are. A
  // `recipe` that is not empty is saved as folder + "cipher" before the first
  // chunk is made.
  bool start(const std::string& source, const std::string& folder, const std::string& keyHex,
             const std::string& ivHex, int64_t size, bool behindCopy = false, const std::string& recipe = "");
  // The copy into the source holds its first `bytes` bytes (0: the file exists).
  void copiedUpTo(int64_t bytes);
  // Waits until chunk n is made: its file name, or "" when the encryption
  // ended without it, with the encryption's code in *rc.
  std::string await(int64_t n, int64_t* rc);
  // Chunk n went to the provider: the encryption may go on up to chunk n + kChunksAhead.
  void posted(int64_t n);
  // Lets the encryption run to its end, no longer bounded by the posting,
  // and waits for it: its code (0 when every chunk and "done" were made).
  int64_t finish();
  // Stops the encryption after the chunk under way and waits for it: its code
  // (0 when it had already finished).
  int64_t stop();

 private:
  void run(std::string source, std::string keyHex, std::string ivHex, int64_t size, std::string recipe);
  int64_t join();
  // Chunks up to this number may be made now (under mutex_).
  int64_t madeLimit(int64_t size) const;

  std::string folder_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int64_t, std::string> names_;
  int64_t made_ = 0;
  int64_t posted_ = 0;
  int64_t copied_ = -1;  // bytes of the source a copy has written so far; -1 before it exists
  bool behindCopy_ = false;
  bool unbounded_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  int64_t rc_ = 0;
  std::thread thread_;
};

// A post folder (ending with "/") whose encryption was cut off: no "done",
// and a "made" file with the number of chunks made. Makes the chunks after
// that number again from the plain copy (the folder's "file", else the object
// store's copy of `objectName`, either only when it has the version's
// checksum) with the version row's recipe and the box key; they come out as
// they were made the first time. 0 when the folder holds every chunk still to
// post, or was not cut off; 69 no version row, recipe or plain copy to make
// them from; else the chunk cipher's code. The folder is kept for a later try.
[[nodiscard]] int64_t completeCutChunks(const std::string& folder, const BoxCredentials& creds,
                                        const std::string& objectName);
