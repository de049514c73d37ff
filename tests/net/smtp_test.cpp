// SMTP helpers without a server: envelope addresses, where mail goes by port, and the nslookup parsing of the server search.
#include <gtest/gtest.h>

#include "net/smtp.h"
#include "support/testsupport.h"

namespace {

TEST(MailAddressOnlyTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"bob@example.org", "bob@example.org"},
      {"Bob <bob@example.org>", "bob@example.org"},
      {"\"A <b>\" <c@example.org>", "c@example.org"},
      {"<bob@example.org", "bob@example.org"},
      {"bob@example.org>", "bob@example.org"},
      {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(mailAddressOnly(in), out) << in;
}

// The test mail and the invitations go where this rule says.
TEST(SmtpServerAddressTest, ByPort) {
  struct PortCase {
    const char* port;
    const char* server;
    bool refused;
  };
  // An empty port, 0, 25 and text that is no number leave the bare host name. Other ports are
  // appended, as in mail.example:587. Port 465 is refused, and the server name then comes back
  // empty.
  const PortCase cases[] = {
      {"", "mail.example", false},      {"0", "mail.example", false},  {"25", "mail.example", false},
      {"x", "mail.example", false},     {"587", "mail.example:587", false},
      {"2525", "mail.example:2525", false}, {"465", "", true},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.port);
    // Preset to the opposite of the expected value, so the function has to write the flag in both
    // outcomes.
    bool refused = !c.refused;
    EXPECT_EQ(smtpServerAddress("mail.example", c.port, &refused), c.server);
    EXPECT_EQ(refused, c.refused);
  }
}

// Each case uses names of its own: answers stay cached for the process.
TEST(LookupMailHostTest, MailExchangerIsTheLastLongName) {
  vt::FakePrograms fake;
  // The expected answer is the second exchanger listed, which here also has the lower preference,
  // 1 against 5. It is returned without its final dot.
  fake.add("nslookup",
           "Server:\t\t10.0.0.1\nAddress:\t10.0.0.1#53\n\nNon-authoritative answer:\n"
           "mxcase.org\tmail exchanger = 5 alt1.mx.mxcase.org.\n"
           "mxcase.org\tmail exchanger = 1 primary.mx.mxcase.org.\n\n"
           "Authoritative answers can be found from:\n");
  EXPECT_EQ(lookupMailHost("mxcase.org", "MX"), "primary.mx.mxcase.org");
  EXPECT_EQ(lookupMailHost("mxcase.org", "MX"), "primary.mx.mxcase.org");
  auto calls = fake.calls("nslookup");
  ASSERT_EQ(calls.size(), 1u);  // the second answer came from the cache
  // A query with a record type passes it as -q and closes the name with a dot.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-q=MX", "mxcase.org."}));
}

TEST(LookupMailHostTest, NotFoundAnswersAreEmptyAndCached) {
  vt::FakePrograms fake;
  // The output also holds a long host name after the error line; it must not be taken for an
  // answer.
  fake.add("nslookup", "** server can't find nothere.org: NXDOMAIN\nmx.other.example.org\n");
  EXPECT_EQ(lookupMailHost("nothere.org", "MX"), "");
  EXPECT_EQ(lookupMailHost("nothere.org", "MX"), "");
  // One program run for two lookups: a negative answer is remembered like a positive one.
  EXPECT_EQ(fake.calls("nslookup").size(), 1u);
}

TEST(LookupMailHostTest, TwoLabelNamesNeverMatch) {
  vt::FakePrograms fake;
  // The exchanger is the domain itself, with one inner dot, and a name of only two labels is not
  // accepted as a host.
  fake.add("nslookup", "twolabel.org\tmail exchanger = 10 twolabel.org.\n");
  EXPECT_EQ(lookupMailHost("twolabel.org", "MX"), "");
}

TEST(LookupMailHostTest, HostNameFollowsTheCanonicalName) {
  vt::FakePrograms fake;
  fake.add("nslookup",
           "Server:\t\t10.0.0.1\nAddress:\t10.0.0.1#53\n\nNon-authoritative answer:\n"
           "smtp.cname.org\tcanonical name = real-host.cname.org.\n"
           "Name:\treal-host.cname.org\nAddress: 192.0.2.7\n");
  EXPECT_EQ(lookupMailHost("smtp.cname.org", ""), "real-host.cname.org");
  auto calls = fake.calls("nslookup");
  ASSERT_EQ(calls.size(), 1u);
  // With an empty record type the name is passed alone, with neither -q nor the closing dot.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"smtp.cname.org"}));
}

TEST(LookupMailHostTest, NoProgramNoAnswer) {
  vt::FakePrograms fake;
  // The program prints nothing, so there is no name to pick and the result is empty.
  fake.add("nslookup", "", 1);
  EXPECT_EQ(lookupMailHost("smtp.silent.org", ""), "");
}

TEST(SmtpSettingsTest, InvalidAddressIsRefusedAndEmptyFindsNothing) {
  vt::FakePrograms fake;
  fake.add("nslookup", "");
  // 7 is a value the search does not produce here, so the 0 below proves that the count is written
  // even when the address is refused. It is set again before the second call for the same reason.
  int64_t found = 7;
  EXPECT_EQ(CURL_getSmtpSettings("not an address", "u", "p", &found, nullptr), "Missing mailaddress");
  EXPECT_EQ(found, 0);
  found = 7;
  std::vector<std::string> shown;
  // An empty address is no error: the text stays empty, unlike the message for a malformed one.
  EXPECT_EQ(CURL_getSmtpSettings("", "u", "p", &found, [&](const std::string& s) { shown.push_back(s); }), "");
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(shown.empty());  // no candidate resolved, so none was tried
}

}  // namespace
