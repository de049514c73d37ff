// The SMTP assistant's decisions without a window: when Check may start,
// what it does with a probe's answer, and the certificate question's text.
#include "setup/smtprules.h"

#include <gtest/gtest.h>

#include "core/appstate.h"
#include "core/lang.h"
#include "setup/smtpquestions.h"

namespace {

// The rule asks for an at sign and a password that is not empty, nothing more: even "@" with "x"
// may start a check. It is looser than the lookup page, which refuses passwords under six
// characters.
TEST(SmtpRules, CheckNeedsAnAddressWithAtAndAPassword) {
  struct CheckCase {
    const char* mail;
    const char* password;
    bool allowed;
  } cases[] = {
      {"ann@example.test", "secret", true},
      {"ann.example.test", "secret", false},
      {"ann@example.test", "", false},
      {"", "secret", false},
      {"@", "x", true},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::string(c.mail) + " / " + c.password);
    EXPECT_EQ(smtpCheckAllowed(c.mail, c.password), c.allowed);
  }
}

TEST(SmtpRules, WhatTheAssistantDoesWithAnAnswer) {
  // Both columns decide. With found at 0, only "Login denied" stands out from the other texts.
  // With found at 1, the ending of the result counts: [TLS] is taken, [ERR] leads to the question,
  // no mark means plain only, and an empty result counts as nothing found.
  struct OutcomeCase {
    int64_t found;
    const char* result;
    SmtpProbeOutcome outcome;
  } cases[] = {
      {0, "Login denied", SmtpProbeOutcome::LoginRefused},
      {0, "", SmtpProbeOutcome::NothingFound},
      {0, "Missing mailaddress", SmtpProbeOutcome::NothingFound},
      {1, "mx.example.test[TLS]", SmtpProbeOutcome::TakeTls},
      {1, "smtp.example.test:587[TLS]", SmtpProbeOutcome::TakeTls},
      {1, "mx.example.test[ERR]", SmtpProbeOutcome::AskCertificate},
      // A server that took mail only in the clear is not offered.
      {1, "mx.example.test", SmtpProbeOutcome::PlainOnly},
      {1, "", SmtpProbeOutcome::NothingFound},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(smtpProbeOutcome(c.found, c.result), c.outcome);
  }
}

TEST(SmtpRules, CertificateQuestionNamesServerAndPin) {
  ASSERT_EQ(loadAppLanguage("en"), 0);
  const std::string pin = "sha256//n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
  const std::string text = ignoreSslQuestionText("mx1.example.test", pin);
  EXPECT_NE(text.find("Should I still trust the server mx1.example.test in the future?"), std::string::npos) << text;
  // The pin has to be the very end of the text. Were the text shorter than the pin, the
  // subtraction would wrap around and substr would throw, which also fails the test.
  EXPECT_EQ(text.substr(text.size() - pin.size()), pin);
  // Without a pin, its "sha256//" prefix has to stay out too.
  EXPECT_EQ(ignoreSslQuestionText("mx1.example.test", "").find("sha256//"), std::string::npos);
}

}  // namespace
