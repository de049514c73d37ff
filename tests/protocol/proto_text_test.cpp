// The box protocol's pure parts: explanation texts, masked log texts and the chunk count.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "protocol/boxrequest.h"
#include "protocol/filerequests.h"

namespace {

// A code's own explanation wins over the text passed in, as code 4 shows. With nothing passed in,
// 47 yields the short stock sentence and the unknown 123456 the long one.
TEST(BoxProtocolText, ServerErrorTextFallsBack) {
  ASSERT_EQ(loadErrorMessages("en"), 0);
  EXPECT_EQ(serverErrorText(4, "ignored", "", ""),
            "Please update your installation with the most recent version from your vantix provider. Unfortunately, "
            "this version is no longer working.");
  EXPECT_EQ(serverErrorText(47, "", "", ""), "No additional information available.");
  EXPECT_EQ(serverErrorText(123456, "", "", ""),
            "Sadly, there is no more detailed information about the reason for this error. Please check, if you "
            "entered all information. If the error still occurs, please contact the support of your vantix provider.");
}

TEST(BoxProtocolText, RequestTextsInLogsHaveNoCodes) {
  const std::string masked = maskedRequestText(
      R"({"op":"boxInvite","accessCode":"0123456789ABCDEF","userCode":"FEDCBA9876543210","userEmail":"a@b.c"})");
  EXPECT_EQ(masked.find("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(masked.find("FEDCBA9876543210"), std::string::npos);
  EXPECT_NE(masked.find("a@b.c"), std::string::npos);
  // Text that is not JSON cannot be masked field by field, so only its length is given: 6 + 12 + 7
  // = 25 bytes.
  EXPECT_EQ(maskedRequestText("<html>accessCode=1</html>"), "[25 bytes]");
}

// The counts follow size / 5242879 + 1, so an exact multiple gets an empty last chunk: 5242879
// gives 2. 100 MiB is 20 full chunks plus 20 bytes, hence 21. A negative size counts as one chunk.
TEST(BoxProtocolText, ChunkCountIncludesTheTrailingChunk) {
  struct Case {
    int64_t size, chunks;
  } cases[] = {{0, 1}, {1, 1}, {5242878, 1}, {5242879, 2}, {5242880, 2}, {12 * 1024 * 1024, 3},
               {2 * 5242879, 3}, {100LL * 1024 * 1024, 21}, {-5, 1}};
  for (const auto& c : cases) EXPECT_EQ(chunkCountOf(c.size), c.chunks) << c.size;
}

}  // namespace
