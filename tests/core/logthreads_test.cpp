// Log lines written by many threads at once arrive whole.
#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/threadblock.h"
#include "support/testsupport.h"

namespace {

// Many threads logging at once, while another changes the threshold: every
// line arrives whole, in the line format, and none is lost while the
// threshold lets it through.
TEST(LogThreads, ConcurrentLinesArriveWhole) {
  vt::TempDir dir("logthreads");
  Logger logger;
  ASSERT_EQ(loggerInit(&logger, LL_VERB, dir / "log.txt", true), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop.load()) {
      (void)loggerSetLevel(&logger, LL_VERB);
      (void)loggerWouldLog(&logger, LL_VERB);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      setThreadName("tLog" + std::to_string(t));
      for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(loggerWrite(&logger, LL_VERB, "f(x.cpp:1): line " + std::to_string(i) + " " + std::string(200, 'x')), 0);
    });
  for (auto& th : threads) th.join();
  stop = true;
  changer.join();

  std::istringstream in(vt::readFile(dir / "log.txt"));
  std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d-\d{4} \[\d+\]:\[tLog(\d)\]: VERB: f\(x\.cpp:1\): line (\d+) x{200}$)");
  std::set<std::string> seen;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.find("Changing log level") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    EXPECT_TRUE(seen.insert(m[1].str() + ":" + m[2].str()).second);
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Long lines (far beyond a pipe's atomic size) of two threads still arrive
// whole: each is one write on an O_APPEND descriptor.
TEST(LogThreads, LongLinesOfTwoThreadsNeverInterleave) {
  vt::TempDir dir("loglong");
  Logger logger;
  ASSERT_EQ(loggerInit(&logger, LL_VERB, dir / "log.txt", true), 0);
  constexpr int kLines = 40;
  std::vector<std::thread> threads;
  for (char fill : {'a', 'b'})
    threads.emplace_back([&, fill] {
      for (int i = 0; i < kLines; ++i) EXPECT_EQ(loggerWrite(&logger, LL_VERB, std::string(100000, fill)), 0);
    });
  for (auto& th : threads) th.join();
  std::istringstream in(vt::readFile(dir / "log.txt"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 100000u);
    std::string tail = line.substr(line.size() - 100000);
    EXPECT_TRUE(tail == std::string(100000, 'a') || tail == std::string(100000, 'b')) << "mixed line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, 2 * kLines);
}

}  // namespace
