// Replies a hostile provider could send: nested without end, over their size, through the stand-in over TLS.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/threadblock.h"
#include "protocol/proto_fixture.h"

namespace {

using SJson = vt::Standin::Json;

class HostileReplies : public vt::ProtoHome {
 protected:
  void SetUp() override {
    vt::ProtoHome::SetUp();
    if (HasFatalFailure()) return;
    creds_ = makeBox("Docs");
    ASSERT_GT(creds_.serverId, 0);
    standin_.clearLog();
  }
  BoxCredentials creds_;
};

// A reply nested 30,000 levels deep (60 KB), a plain box reply and a
// correctly signed, encrypted SDK reply alike: it ends as an unusable reply
// (59), and the next request goes through as usual.
TEST_F(HostileReplies, DeepNestingEndsAsAnUnusableReply) {
  const SJson deep = {{"member", "deep"}, {"depth", 30000}};
  struct Case {
    const char* what;
    SJson fault;
    std::function<int64_t()> request;  // the code the request ends with
  } cases[] = {
      {"box reply", SJson{{"kind", "reply"}, {"op", "pull"}, {"nest", deep}},
       [this] {
         BoxRequest req = boxRequestBase(creds_, "pull");
         req["files"] = {0};
         req["users"] = {0};
         req["versions"] = {0};
         req["events"] = {0};
         JsonDoc reply = postToBox(creds_.boxId, creds_.providerUrl, composeBoxRequest(req), "");
         return reply ? int64_t{0} : lastBoxError();
       }},
      {"signed SDK reply", SJson{{"kind", "reply"}, {"op", "getMetrics"}, {"nest", deep}},
       [] {
         JsonDoc reply = postGetMetrics();
         return reply ? int64_t{0} : threadBlock().sdkLastError;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin_.fault(c.fault);
    EXPECT_EQ(c.request(), PROTO_BAD_REPLY);
    EXPECT_TRUE(standin_.control("GET", "faults")["faults"].empty()) << "the fault was used";
    EXPECT_EQ(c.request(), 0) << "the program goes on";
  }
}

}  // namespace
