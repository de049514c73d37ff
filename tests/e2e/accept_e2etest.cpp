// The invitation accepted in the program's own window: member A (the test
// program, headless) makes a box with a file in it and invites B; B runs as a
// user runs it, on the private display with its main window, the mailed
// invitation is saved into its drops folder, the accept window comes up and
// its "Accept" button is clicked from outside; the box's file then arrives on
// B's disk, the first steps' window shows, and SIGTERM ends B while it does.
// SIGTERM while the accept window shows ends B too, the offer unanswered.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/programs.h"
#include "core/strings.h"
#include "gui/appwindows.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

using AcceptJson = vt::E2eClient::Json;

// The frame's buttons at scale 1 (140 x 36), the window's margin below and
// to the right of the button row (15).
constexpr int kAcceptFromRight = 15 + 140 / 2;
constexpr int kAcceptFromBottom = 15 + 36 / 2;

// A window's size as xdotool reports it; false when it has none.
// The X window of the client's visible window with that title, waited for
// (30 s); "" when it did not show or the client ended.
std::string acceptShownWindow(vt::E2eClient& client, const std::string& title) {
  std::string xid;
  (void)vt::waitFor(
      [&] {
        xid = vt::xidOf(title);
        return !xid.empty() || !client.running();
      },
      0, 30000);
  return xid;
}

bool acceptWindowSize(const std::string& window, int* width, int* height) {
  const std::string shell = vt::xdotool({"getwindowgeometry", "--shell", window});
  std::vector<std::string> lines;
  (void)SplitString(shell, "\n", lines);
  *width = *height = 0;
  for (const std::string& line : lines) {
    if (line.rfind("WIDTH=", 0) == 0) *width = std::atoi(line.c_str() + 6);
    if (line.rfind("HEIGHT=", 0) == 0) *height = std::atoi(line.c_str() + 7);
  }
  return *width > kAcceptFromRight && *height > kAcceptFromBottom;
}

class AcceptE2e : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_FALSE(vt::privateDisplay().empty());
    standin_ = std::make_unique<vt::Standin>();
    ASSERT_TRUE(standin_->ok()) << standin_->output();
    const auto& accounts = standin_->info()["accounts"];
    ASSERT_GE(accounts.size(), 2u);
    a_ = std::make_unique<vt::E2eClient>("a", *standin_, accounts[0]);
    b_ = std::make_unique<vt::E2eClient>("b", *standin_, accounts[1]);
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    standin_.reset();
    vt::TempHome::TearDown();
  }

  // A's box "Plans" holding `content` as floor.txt, B invited to it by mail
  // and the invitation saved where B looks: the X window of B's accept
  // window, "" when it did not show.
  std::string offerShownToB(const std::string& content) {
    vt::E2eClient& a = *a_;
    vt::E2eClient& b = *b_;
    if (!a.writeSettings() || !b.writeSettings()) return "";
    if (!a.start()) {
      ADD_FAILURE() << a.output() << a.log();
      return "";
    }
    if (!b.startWithMainWindow(vt::privateDisplay())) return "";

    AcceptJson made = a.action({{"action", "newBox"}, {"name", "Plans"}, {"description", "shared plans"}});
    EXPECT_EQ(made.value("rc", -1), 0) << made.dump() << a.log();
    vt::writeFile(a.boxFile("Plans", "floor.txt"), content);
    AcceptJson invited = a.action({{"action", "invite"}, {"box", "Plans"}, {"email", b.email()}, {"name", "Bea"},
                                   {"role", 4}, {"subject", "Join"}, {"body", "<p>Hello [NAME]</p>"}});
    EXPECT_EQ(invited.value("rc", -1), 0) << invited.dump();
    std::string container;
    if (!vt::waitFor([&] { return !(container = vt::invitationFromMails(*standin_, b.email())).empty(); }, 0)) {
      ADD_FAILURE() << "no invitation mail";
      return "";
    }

    // B's threads run, then the attachment is saved where the program looks.
    (void)vt::waitFor([&] { return b.log().find(vt::kThreadsStarted) != std::string::npos || !b.running(); }, 0);
    if (!b.running()) {
      ADD_FAILURE() << b.output() << b.log();
      return "";
    }
    // A program without a box shows its start information first and handles
    // no events while it is open: B closes it, as a new member would, before
    // the invitation comes (else the test races that window).
    const std::string startInfo = acceptShownWindow(b, "Start with Vantoro...");
    if (startInfo.empty() || !vt::xCloseRequest(std::stoul(startInfo)) ||
        !vt::waitFor([&] { return vt::xidOf("Start with Vantoro...").empty(); }, 0, 10000)) {
      ADD_FAILURE() << "the start information did not come and go\n" << b.output() << b.log();
      return "";
    }
    vt::writeFile(b.drops() + "plans.vnxo", container);
    const std::string window = acceptShownWindow(b, "Vantoro Invitation");
    EXPECT_FALSE(window.empty()) << b.output() << b.log();
    return window;
  }

  std::unique_ptr<vt::Standin> standin_;
  std::unique_ptr<vt::E2eClient> a_, b_;
};

TEST_F(AcceptE2e, AcceptClickedInTheWindowBringsTheBoxsFilesToDisk) {
  const std::string content = vt::patternBytes(5000, 91);
  const std::string window = offerShownToB(content);
  ASSERT_FALSE(window.empty());
  vt::E2eClient& a = *a_;
  vt::E2eClient& b = *b_;
  int width = 0, height = 0;
  ASSERT_TRUE(acceptWindowSize(window, &width, &height)) << window;
  (void)vt::xdotool({"mousemove", "--window", window, std::to_string(width - kAcceptFromRight),
                     std::to_string(height - kAcceptFromBottom)});
  (void)vt::xdotool({"click", "1"});

  // The box is B's, with local copies (the window's default), and A's file
  // reaches B's disk through the ordinary pull and download.
  ASSERT_TRUE(vt::waitFor([&] { return !b.one("select id from boxes where name = 'Plans'").empty(); }, 0))
      << b.log();
  EXPECT_EQ(b.one("select state & 16 from boxes where name = 'Plans'"), "16");
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(b.boxFile("Plans", "floor.txt"), content); },
                          vt::kClaimFloorMs + vt::kDownloadFloorMs))
      << b.log();
  EXPECT_TRUE(vt::xidOf("Vantoro Invitation").empty()) << "the window went with the answer";

  // The acceptance reaches every member as the provider's member-activated
  // event: A's row of B, and B's own, are marked activated, each once, with B
  // as actor and subject.
  const std::string activated =
      "select count(*) from users u join events e on e.subjectId = u.id and e.userId = u.id and e.type = 1024 "
      "where u.email = '" + b.email() + "' and u.state & 524288 = 524288 and e.serverId > 0";
  for (vt::E2eClient* member : {&a, &b})
    EXPECT_TRUE(vt::waitFor([&] { return member->one(activated) == "1"; }, 0))
        << member->one("select state from users where email = '" + b.email() + "'") << member->log();

  // B's very first box came by invitation: the first steps show in their
  // window, from the pages of the build this copy of the program came from,
  // whatever this machine has installed.
  EXPECT_FALSE(acceptShownWindow(b, "Start with Vantoro...").empty()) << b.log();
  EXPECT_EQ(b.log().find("Can not access the help file"), std::string::npos) << b.log();

  // A quit signal while that window waits ends B through its ordinary shutdown.
  EXPECT_EQ(b.stop(), 0) << b.output();
  EXPECT_NE(b.log().find("*** Ending "), std::string::npos) << b.log();
  EXPECT_EQ(a.stop(), 0) << a.output();
  EXPECT_TRUE(standin_->violations().empty()) << standin_->violations().front().dump();
}

// A quit signal while the offer shows ends B through its ordinary shutdown,
// the offer unanswered: no box is recorded.
TEST_F(AcceptE2e, AQuitSignalWhileTheOfferShowsEndsTheProgramUnanswered) {
  ASSERT_FALSE(offerShownToB(vt::patternBytes(100, 7)).empty());
  EXPECT_EQ(b_->stop(), 0) << b_->output();
  EXPECT_NE(b_->log().find("*** Ending "), std::string::npos) << b_->log();
  EXPECT_EQ(b_->one("select count(*) from boxes"), "0");
  EXPECT_EQ(a_->stop(), 0) << a_->output();
  EXPECT_TRUE(standin_->violations().empty()) << standin_->violations().front().dump();
}

}  // namespace
