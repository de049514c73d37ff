// The test program on a display: started without waiting, it brings up the
// windows as the program does, and a window it opens for an action is found
// and answered from outside with xdotool.
#include <future>
#include <string>
#include <vector>

#include "core/programs.h"
#include "core/strings.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

using Json = vt::E2eClient::Json;

std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), {"DISPLAY=" + vt::privateDisplay(), "xdotool"});
  return RunProgramOutputArgv("env", args, "", "");
}

class WindowsE2e : public vt::TempHome {};

TEST_F(WindowsE2e, ProxyDialogOfTheProgramIsFoundAndAnsweredFromOutside) {
  ASSERT_FALSE(vt::privateDisplay().empty());
  vt::Standin standin;
  ASSERT_TRUE(standin.ok());
  vt::E2eClient client("w", standin, standin.demo());
  ASSERT_TRUE(client.writeSettings());
  ASSERT_TRUE(client.startOnDisplay(vt::privateDisplay()));
  ASSERT_TRUE(vt::waitFor([&] { return client.log().find("Launched thread: tActivity") != std::string::npos; }, 0))
      << client.output();
  EXPECT_EQ(client.log().find("No display: running without windows"), std::string::npos);

  std::future<Json> answer = std::async(std::launch::async, [&] { return client.action({{"action", "proxyDialog"}}); });
  std::string window;
  ASSERT_TRUE(vt::waitFor(
      [&] {
        window = Trim(xdotool({"search", "--onlyvisible", "--name", "^Proxy Settings \\(optional\\)$"}));
        return !window.empty();
      },
      0, 30000))
      << client.output();
  // Without a window manager the keyboard follows the pointer.
  (void)xdotool({"mousemove", "--window", window, "20", "20"});
  (void)xdotool({"key", "Escape"});
  Json result = answer.get();
  EXPECT_EQ(result.value("rc", -1), 0) << result.dump();
  EXPECT_EQ(result.value("text", ""), "0");
  EXPECT_TRUE(vt::waitFor([&] { return xdotool({"search", "--onlyvisible", "--name", "^Proxy Settings"}).empty(); },
                          0, 10000));
  EXPECT_EQ(client.stop(), 0) << client.output();
}

}  // namespace
