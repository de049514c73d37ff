// Proxy auto-configuration scripts: proxy choice, direct fallbacks, syntax errors, script locations and use from many threads.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/log.h"
#include "net/ProxyAutoConfig.h"
#include "support/casename.h"
#include "support/testsupport.h"

// The script engine inside pacparser keeps the answers of FindProxyForURL in a
// cache of its own and does not free it when the engine is cleaned up (freeing
// an answer ourselves corrupts that cache). Those blocks are the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:GetProxyAutoConfig\n"; }

namespace {

// Each test writes its scripts into a private folder and reads the log it caused.
struct PacFixture : ::testing::Test {
  void SetUp() override {
    // Every test gets a fresh capture, so the counts below start at zero and cover only the lines
    // that this test caused.
    log_ = std::make_unique<vt::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    // Unloading after each test lets the next one start without a parser. Tests rely on that when
    // they expect exactly one "Initialized PAC parser version" line, or that pac_IsLoaded() is
    // still false.
    pac_FreePacLib();
  }
  std::string script(const std::string& name, const std::string& body) {
    vt::writeFile(dir / name, body);
    return dir / name;
  }
  std::string log() const { return log_->text(); }
  std::unique_ptr<vt::LogCapture> log_;
  // The search resumes one character after each hit, so overlapping matches count too. An empty
  // text would match at every position, so pass a real phrase.
  size_t count(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  vt::TempDir dir{"pac"};
};

// The rule is pasted unescaped into a JavaScript string literal. A double quote or backslash in it
// would change or break the script.
std::string returning(const std::string& rule) {
  return "function FindProxyForURL(url, host) { return \"" + rule + "\"; }\n";
}

// One row of the table. The server is compared exactly, including upper and lower case, and an
// empty one stands for a direct connection.
struct SelectionCase {
  int64_t selection;
  const char* rule;  // the script's answer for selection 2
  const char* expectedServer;
  bool withCredentials;
};

class Selection : public PacFixture, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, ChoosesTheProxy) {
  const auto& c = GetParam();
  ProxySettings settings;
  settings.selection = c.selection;
  settings.server = "manual.local:8080";
  // The script is written for every row, including those whose selection should ignore it. The row
  // with selection 1 has a script that says DIRECT, yet expects manual.local:8080, which shows
  // that the script was not consulted.
  settings.pacFile = script("proxy.pac", returning(c.rule));
  settings.user = "ann";
  settings.password = "pw";
  // The old values must not survive. With selection 0 all three fields have to come back empty,
  // which fails if a direct choice merely leaves the struct untouched.
  ProxyChoice choice{"stale", "stale", "stale"};
  EXPECT_EQ(GetProxyForUrl("https://box.example.org/box.php", &choice, &settings), 0);
  EXPECT_EQ(choice.proxyServer, c.expectedServer);
  EXPECT_EQ(choice.proxyUser, c.withCredentials ? "ann" : "");
  EXPECT_EQ(choice.proxyPassword, c.withCredentials ? "pw" : "");
}

// For selection 2 the first entry of the rule decides: "SOCKS s1:1080; PROXY p1:3128" ends in a
// direct connection although a usable proxy follows. Login data goes along when the host equals
// the configured one regardless of case and the port is equal or absent, so MANUAL.Local:8080 gets
// it, while port 9999 or a longer host name does not. A user part before the @ does not spoil the
// match.
INSTANTIATE_TEST_SUITE_P(Table, Selection,
                         ::testing::Values(SelectionCase{0, "PROXY p1:3128", "", false},
                                           SelectionCase{3, "PROXY p1:3128", "", false},
                                           SelectionCase{1, "DIRECT", "manual.local:8080", true},
                                           // A script's own proxy gets no credentials: they
                                           // belong to the configured proxy host.
                                           SelectionCase{2, "PROXY p1:3128; DIRECT", "p1:3128", false},
                                           SelectionCase{2, "  PROXY p1:3128 ;PROXY p2:1", "p1:3128", false},
                                           SelectionCase{2, "PROXY manual.local:8080; DIRECT", "manual.local:8080", true},
                                           SelectionCase{2, "PROXY MANUAL.Local:8080", "MANUAL.Local:8080", true},
                                           SelectionCase{2, "PROXY manual.local", "manual.local", true},
                                           SelectionCase{2, "PROXY manual.local:9999", "manual.local:9999", false},
                                           SelectionCase{2, "PROXY manual.local.evil:8080", "manual.local.evil:8080",
                                                         false},
                                           SelectionCase{2, "PROXY ann@manual.local:8080", "ann@manual.local:8080",
                                                         true},
                                           SelectionCase{2, "DIRECT", "", false},
                                           SelectionCase{2, "", "", false},
                                           SelectionCase{2, "SOCKS s1:1080; PROXY p1:3128", "", false},
                                           SelectionCase{2, "DIRECT; PROXY p1:3128", "", false}),
    [](const auto& info) { return vt::caseName(info.index, "selection " + std::to_string(info.param.selection)); });

TEST_F(PacFixture, ProxyThenDirectRuleAndLogLines) {
  std::string path = script("a.pac", returning("PROXY p1:3128; DIRECT"));
  // GetProxyAutoConfig hands back the rule whole, with both entries. Picking one entry out of it
  // is left to GetProxyForUrl.
  EXPECT_EQ(GetProxyAutoConfig(path, "https://u:p@box.example.org:8443/x"), "PROXY p1:3128; DIRECT");
  EXPECT_EQ(count("Try loading pac from file [" + path + "]"), 1u);
  EXPECT_EQ(count("Initialized PAC parser version "), 1u);
  EXPECT_EQ(count("Parsing PAC file content."), 1u);
  EXPECT_EQ(count("Parse PAC for URL [https://u:p@box.example.org:8443/x] and Host [box.example.org]"), 1u);
  EXPECT_EQ(count("PAC file execution returned the following rule: [PROXY p1:3128; DIRECT]"), 1u);
  // The same text again is not parsed again.
  EXPECT_EQ(GetProxyAutoConfig(path, "https://box.example.org/"), "PROXY p1:3128; DIRECT");
  EXPECT_EQ(count("Re-use existing and parsed PAC-file code."), 1u);
  EXPECT_EQ(count("Parsing PAC file content."), 1u);
}

TEST_F(PacFixture, EmptyOrMissingScriptGoesDirectWithoutTheLibrary) {
  for (std::string path : {script("empty.pac", ""), dir / "missing.pac"}) {
    EXPECT_EQ(GetProxyAutoConfig(path, "https://box.example.org/"), "DIRECT");
    // Without any script text the library is not kept loaded, so both paths must leave it out of
    // memory.
    EXPECT_FALSE(pac_IsLoaded());
  }
  // Two, because the empty file and the missing file each add one warning to the same capture.
  EXPECT_EQ(count("WARN: GetProxyAutoConfig(ProxyAutoConfig.cpp:"), 2u) << log();
  EXPECT_EQ(count("No valid PAC file content found! Use fallback with DIRECT."), 2u);
}

TEST_F(PacFixture, SyntaxErrorUnloadsAndGoesDirect) {
  // The closing brace of the function is missing, so evaluating the script fails before any
  // function can be called.
  std::string broken = script("broken.pac", "function FindProxyForURL(url, host) { return \"DIRECT\" \n");
  EXPECT_EQ(GetProxyAutoConfig(broken, "https://box.example.org/"), "DIRECT");
  EXPECT_FALSE(pac_IsLoaded());
  std::string l = log();
  size_t printer = l.find("CRIT: pac_ErrorPrinter(");
  size_t parse = l.find("Unable to parse pac file. Script evaluation returned with error. Use fallback with DIRECT.");
  ASSERT_NE(printer, std::string::npos) << l;
  // This has to be asserted before the comparison: npos is the largest size_t, so a missing parse
  // line would let the order check pass.
  ASSERT_NE(parse, std::string::npos) << l;
  // The engine reports its error through the printer while it is still evaluating, so that line
  // comes before the summary of the failed parse.
  EXPECT_LT(printer, parse);
  EXPECT_NE(l.find("PAC Parser Error: JSERROR: "), std::string::npos) << l;
  size_t jsError = l.find("PAC Parser Error: JSERROR: PAC script:0:");
  ASSERT_NE(jsError, std::string::npos) << l;
  EXPECT_NE(l.find("SyntaxError", jsError), std::string::npos) << l;
  EXPECT_NE(l.find("Uninitialize PAC parser (free handles)"), std::string::npos);
  // The next evaluation loads the library again.
  std::string good = script("good.pac", returning("PROXY p2:8080"));
  EXPECT_EQ(GetProxyAutoConfig(good, "https://box.example.org/"), "PROXY p2:8080");
  // The failed script unloaded the parser, so the good one needs a second initialization.
  EXPECT_EQ(count("Initialized PAC parser version "), 2u);
}

TEST_F(PacFixture, ScriptWithoutAnswerGoesDirect) {
  // A script whose function fails at run time gives no rule.
  std::string path = script("throws.pac", "function FindProxyForURL(url, host) { return undefinedThing.x; }\n");
  // The script parses without error because undefinedThing is looked up only when the function
  // runs. This reaches the failure after parsing, unlike the syntax error test.
  EXPECT_EQ(GetProxyAutoConfig(path, "https://box.example.org/"), "DIRECT");
  EXPECT_FALSE(pac_IsLoaded());
  EXPECT_EQ(count("PAC file execution returned no valid pointer! Use fallback with DIRECT."), 1u) << log();
}

TEST_F(PacFixture, ScriptSeesTheMachineAddress) {
  std::string ip = pac_GetMyIpAddress();
  // If the address were empty, both sides of the last comparison could become "PROXY :1" and agree
  // without proving anything.
  ASSERT_FALSE(ip.empty());
  std::string path = script("ip.pac", "function FindProxyForURL(url, host) { return \"PROXY \" + myIpAddress() + \":1\"; }\n");
  EXPECT_EQ(GetProxyAutoConfig(path, "https://box.example.org/"), "PROXY " + ip + ":1");
}

TEST_F(PacFixture, AvailabilityLeavesTheLibraryUnloaded) {
  EXPECT_EQ(pac_IsAvailable(), 1);
  EXPECT_FALSE(pac_IsLoaded());
  // The availability check has to load the library to find out, then frees it again. The one
  // unload line is the trace of that.
  EXPECT_EQ(count("Uninitialize PAC parser (free handles)"), 1u);
}

TEST_F(PacFixture, LocationKinds) {
  // Relative paths starting with ./ and ../ are files as well.
  std::string path = script("rel.pac", returning("PROXY rel:1"));
  std::string cwd = dir.path();
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  // The working directory belongs to the whole process. The check that follows is an EXPECT, so a
  // failure there still reaches the chdir back to the old folder.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(GetProxyAutoConfig("./rel.pac", "http://h/"), "PROXY rel:1");
  ASSERT_EQ(chdir(old), 0);
  // A file URL is a local file too; anything else must be an https URL.
  EXPECT_EQ(GetProxyAutoConfig("file://" + path, "http://h/"), "PROXY rel:1");
  // Only the file URL call logs the full path, with its scheme removed. The earlier relative call
  // does not add to this count.
  EXPECT_EQ(count("Try loading pac from file [" + path + "]"), 1u);
  EXPECT_EQ(GetProxyAutoConfig("ftp://127.0.0.1:1/x.pac", "http://h/"), "DIRECT");
  EXPECT_EQ(count("A proxy script is taken only over https or from a local file"), 1u);
}

TEST_F(PacFixture, EightThreadsStayCorrect) {
  std::string path = script("hosts.pac",
                            "function FindProxyForURL(url, host) {\n"
                            "  if (shExpMatch(host, \"*.direct.example\")) return \"DIRECT\";\n"
                            "  return \"PROXY \" + host + \":3128\";\n"
                            "}\n");
  std::string other = script("other.pac", returning("PROXY other:1"));
  // The workers only count mistakes here, and the main thread judges the sum once all have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ProxySettings s;
      s.selection = 2;
      s.pacFile = path;
      for (int i = 0; i < 40; ++i) {
        // Every fourth thread alternates with a second script, so parses interleave too.
        if (t % 4 == 3 && i % 2 == 1) {
          if (GetProxyAutoConfig(other, "http://x/") != "PROXY other:1") ++wrong;
          continue;
        }
        // Thread and round are both part of the host, so an answer that belongs to another call
        // shows up as wrong. Thread 0 in round 5 asks for h0-5.direct.example and expects a direct
        // connection; in round 6 it asks for h0-6.example and expects h0-6.example:3128.
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + (i % 5 == 0 ? ".direct.example" : ".example");
        ProxyChoice c;
        (void)GetProxyForUrl("https://" + host + "/p", &c, &s);
        std::string expected = i % 5 == 0 ? "" : host + ":3128";
        if (c.proxyServer != expected) ++wrong;
      }
    });
  }
  // The threads use path, other and wrong by reference, so they must end before the total is read
  // and before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
