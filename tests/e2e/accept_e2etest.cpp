// The invitation accepted in the program's own window: member A (the test
// program, headless) makes a box with a file in it and invites B; B runs as a
// user runs it, on the private display with its main window, the mailed
// invitation is saved into its drops folder, the accept window comes up and
// its "Accept" button is clicked from outside; the box's file then arrives on
// B's disk, the first steps' window shows, and SIGTERM ends B while it does.
#include <cstdlib>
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

class AcceptE2e : public vt::TempHome {};

TEST_F(AcceptE2e, AcceptClickedInTheWindowBringsTheBoxsFilesToDisk) {
  ASSERT_FALSE(vt::privateDisplay().empty());
  vt::Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.output();
  const auto& accounts = standin.info()["accounts"];
  ASSERT_GE(accounts.size(), 2u);
  vt::E2eClient a("a", standin, accounts[0]);
  vt::E2eClient b("b", standin, accounts[1]);
  ASSERT_TRUE(a.writeSettings());
  ASSERT_TRUE(b.writeSettings());
  ASSERT_TRUE(a.start()) << a.output() << a.log();
  ASSERT_TRUE(b.startWithMainWindow(vt::privateDisplay()));

  // A's box with one file in it, and the invitation mailed to B.
  AcceptJson made = a.action({{"action", "newBox"}, {"name", "Plans"}, {"description", "shared plans"}});
  ASSERT_EQ(made.value("rc", -1), 0) << made.dump() << a.log();
  const std::string content = vt::patternBytes(5000, 91);
  vt::writeFile(a.boxFile("Plans", "floor.txt"), content);
  AcceptJson invited = a.action({{"action", "invite"}, {"box", "Plans"}, {"email", b.email()}, {"name", "Bea"},
                                 {"role", 4}, {"subject", "Join"}, {"body", "<p>Hello [NAME]</p>"}});
  ASSERT_EQ(invited.value("rc", -1), 0) << invited.dump();
  std::string container;
  ASSERT_TRUE(vt::waitFor([&] { return !(container = vt::invitationFromMails(standin, b.email())).empty(); }, 0));

  // B's threads run, then the attachment is saved where the program looks.
  ASSERT_TRUE(vt::waitFor([&] { return b.log().find(vt::kThreadsStarted) != std::string::npos || !b.running(); }, 0));
  ASSERT_TRUE(b.running()) << b.output() << b.log();
  // A program without a box shows its start information first and handles
  // no events while it is open: B closes it, as a new member would, before
  // the invitation comes (else the test races that window).
  const std::string startInfo = acceptShownWindow(b, "Start with Vantoro...");
  ASSERT_FALSE(startInfo.empty()) << b.output() << b.log();
  ASSERT_TRUE(vt::xCloseRequest(std::stoul(startInfo)));
  ASSERT_TRUE(vt::waitFor([&] { return vt::xidOf("Start with Vantoro...").empty(); }, 0, 10000));
  vt::writeFile(b.drops() + "plans.vnxo", container);
  const std::string window = acceptShownWindow(b, "Vantoro Invitation");
  ASSERT_FALSE(window.empty()) << b.output() << b.log();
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
  // B's very first box came by invitation: the first steps show in their
  // window, from the pages of the build this copy of the program came from,
  // whatever this machine has installed.
  EXPECT_FALSE(acceptShownWindow(b, "Start with Vantoro...").empty()) << b.log();
  EXPECT_EQ(b.log().find("Can not access the help file"), std::string::npos) << b.log();

  // A quit signal while that window waits ends B through its ordinary shutdown.
  EXPECT_EQ(b.stop(), 0) << b.output();
  EXPECT_NE(b.log().find("*** Ending "), std::string::npos) << b.log();
  EXPECT_EQ(a.stop(), 0) << a.output();
  EXPECT_TRUE(standin.violations().empty()) << standin.violations().front().dump();
}

}  // namespace
