// Which refusal ended a run, and what the hint after it blames: the secret
// only where nothing has proved it right.
#include "client/refusal_hint.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace murl::client {
namespace {

TEST(RefusalHint, ClassifiesTheErrorsOfARun) {
  const struct {
    Error error;
    bool replyOpened;
    Refusal refusal;
  } cases[] = {
      {Error("knock failed: Authorization failed"), false, Refusal::Knock},
      {Error("authentication failed"), true, Refusal::LoginRefused},
      {Error("authentication failed"), false, Refusal::LoginUnanswered},
      {Error("failed to read auth response: EOF", ErrorKind::EndOfStream), false,
       Refusal::LoginUnanswered},
      {Error("failed to read auth response: decryption failed (seq=1)"), false,
       Refusal::LoginUnanswered},
      // A slow server says nothing about the credentials.
      {Error("failed to read auth response: i/o timeout", ErrorKind::Timeout), false,
       Refusal::None},
      {Error("failed to read knock response: i/o timeout", ErrorKind::Timeout), false,
       Refusal::None},
      {Error("failed to connect to SSH server after 5 attempts: refused"), false, Refusal::None},
      // Only the run's own knock or login: not a text that merely contains it.
      {Error("session: resume: knock failed: x"), false, Refusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(classifyRefusal(c.error, c.replyOpened), c.refusal);
  }
}

TEST(RefusalHint, BlamesTheSecretOnlyWhereNothingProvedItRight) {
  RefusalFacts f;
  f.userIndex = 7;
  f.bootstrapPath = "cfg/client_0001000_007.json";
  f.shareDir = "cfg/.bootstrap_0001000";
  const std::string setUpAnew =
      "Hint: if the secret typed at the first run was wrong, move cfg/client_0001000_007.json "
      "and cfg/.bootstrap_0001000 aside and run again to set up anew\n";
  const struct {
    Refusal refusal;
    bool knockVerified, fromCustody, passwordSet;
    std::string starts;  // the first line's start; empty: no hint at all
    bool secretHint;     // the set-up-anew line follows
  } cases[] = {
      {Refusal::None, true, true, true, "", false},
      {Refusal::Knock, false, false, true, "", false},
      {Refusal::Knock, false, true, true,
       "Hint: the knock server refused the credentials: either the master secret is wrong or "
       "the server does not serve user index 007",
       true},
      {Refusal::LoginUnanswered, true, true, true,
       "Hint: the knock server verified the credentials, so the master secret is right", false},
      {Refusal::LoginUnanswered, true, false, true,
       "Hint: the knock server verified the credentials, so the master secret is right", false},
      {Refusal::LoginUnanswered, false, true, true,
       "Hint: the shell server did not answer the login under this user's keys: either the "
       "master secret is wrong or the server does not serve user index 007",
       true},
      {Refusal::LoginUnanswered, false, false, true, "", false},
      {Refusal::LoginRefused, false, false, true,
       "Hint: the server answered under this user's keys, so the master secret is right: the "
       "login was refused for another reason. Check that MURL_LOGIN_PASSWORD holds",
       false},
      {Refusal::LoginRefused, true, true, false,
       "Hint: the server answered under this user's keys, so the master secret is right: the "
       "login was refused for another reason. MURL_LOGIN_PASSWORD is empty or not set",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.refusal) * 1000 + c.knockVerified * 100 + c.fromCustody * 10 +
                 c.passwordSet);
    f.refusal = c.refusal;
    f.knockVerified = c.knockVerified;
    f.fromCustody = c.fromCustody;
    f.passwordSet = c.passwordSet;
    const std::string hints = refusalHints(f);
    if (c.starts.empty()) {
      EXPECT_EQ(hints, "");
      continue;
    }
    EXPECT_TRUE(hints.starts_with(c.starts)) << hints;
    EXPECT_EQ(hints.ends_with(setUpAnew), c.secretHint) << hints;
    // One line, or two with the set-up-anew line; each ends in a newline.
    EXPECT_EQ(std::count(hints.begin(), hints.end(), '\n'), c.secretHint ? 2 : 1) << hints;
  }
}

}  // namespace
}  // namespace murl::client
