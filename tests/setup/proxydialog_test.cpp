// The proxy dialog's rules without a window: the environment's proposal,
// which fields take input for each choice, and which blanks refuse a save.
#include "setup/proxydialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/modulelang.h"

namespace {

// Sets or clears one environment variable for the life of the object.
class EnvValue {
 public:
  // A null value removes the variable and "" sets it to an empty string, so a case can test the
  // two apart. name_ keeps only the pointer, so the name must outlive the object; the string
  // literals used here do.
  EnvValue(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate what getenv
    // returned. old_ stays without a value if the variable was unset, and the destructor then
    // unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvValue() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxyFromEnvironment, AutoConfigThenHttpsThenHttp) {
  struct Case {
    const char *autoProxy, *https, *http, *want;
  };
  // An empty variable counts like a missing one: in the second row auto_proxy is "" and
  // https_proxy wins. Only the auto-config address gets the "PAC:" prefix.
  const Case cases[] = {
      {"https://pac.example/proxy.pac", "https://h:1", "http://p:2", "PAC:https://pac.example/proxy.pac"},
      {"", "https://h:1", "http://p:2", "https://h:1"},
      {nullptr, "", "http://p:2", "http://p:2"},
      {nullptr, nullptr, nullptr, ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // All three are set or cleared in each pass, so the machine's own proxy variables cannot
    // decide a case.
    EnvValue a("auto_proxy", c.autoProxy), s("https_proxy", c.https), p("http_proxy", c.http);
    EXPECT_EQ(getProxy_fromEnvironment(), c.want);
  }
}

TEST(ProxyDialogRules, FieldsFollowTheChoice) {
  struct Case {
    int64_t selection;
    bool server, pacFile, user, password;
  };
  for (const Case& c : {Case{0, false, false, false, false}, Case{1, true, false, true, true},
                        Case{2, false, true, true, true}}) {
    SCOPED_TRACE(c.selection);
    ProxyFields f = proxyFieldsFor(c.selection);
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.pacFile, c.pacFile);
    EXPECT_EQ(f.user, c.user);
    EXPECT_EQ(f.password, c.password);
  }
}

TEST(ProxyDialogRules, OnlyABlankFieldOfTheChosenModeRefuses) {
  struct Case {
    int64_t selection;
    const char *server, *pacFile;
    int64_t refused;
  };
  // The answer is the number of the refused choice, or 0. The blank file in the second row does no
  // harm, as choice 1 looks at the server.
  for (const Case& c : {Case{1, "    ", "x", 1}, Case{1, " host:3128 ", "", 0}, Case{2, "h:1", "   ", 2},
                        Case{2, "", "/etc/proxy.pac", 0}, Case{0, "", "", 0}}) {
    SCOPED_TRACE(std::to_string(c.selection) + "[" + c.server + "][" + c.pacFile + "]");
    EXPECT_EQ(proxySaveRefusal(c.selection, c.server, c.pacFile), c.refused);
  }
}

TEST(ProxyDialogTexts, TheModuleTableHasTheDialogsWords) {
  ASSERT_EQ(getProxy_loadLanguage("en"), 0);
  EXPECT_EQ(getProxy_text(1), "Proxy Settings (optional)");
  EXPECT_EQ(getProxy_text(11), "Use this proxy server (server:port):");
  EXPECT_EQ(getProxy_text(15), "Authentication (optional):");
}

}  // namespace
