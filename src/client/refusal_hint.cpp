#include "client/refusal_hint.h"

#include <cinttypes>

namespace murl::client {
namespace {

// Where the secret may really be wrong and came from an earlier run: the
// files to move aside. Both must go, or the next run rebuilds the same
// mnemonic from the shares.
std::string setUpAnewHint(const RefusalFacts& f) {
  return "Hint: if the secret typed at the first run was wrong, move " + f.bootstrapPath + " and " +
         f.shareDir + " aside and run again to set up anew\n";
}

std::string secretOrServedHint(const char* what, const RefusalFacts& f) {
  return format(
      "Hint: %s: either the master secret is wrong or the server does not serve user "
      "index %03" PRId64 " (the server's administrator can see which in its log)\n",
      what, f.userIndex);
}

}  // namespace

Refusal classifyRefusal(const Error& error, bool replyOpened) {
  const std::string& m = error.message();
  if (m.starts_with("knock failed: ")) return Refusal::Knock;
  if (m == "authentication failed") {
    return replyOpened ? Refusal::LoginRefused : Refusal::LoginUnanswered;
  }
  // The server closed, reset or sent what the keys do not open; a server
  // that is only slow says nothing about the credentials.
  if (m.starts_with("failed to read auth response: ") && !error.is(ErrorKind::Timeout)) {
    return replyOpened ? Refusal::None : Refusal::LoginUnanswered;
  }
  return Refusal::None;
}

std::string refusalHints(const RefusalFacts& f) {
  switch (f.refusal) {
    case Refusal::None:
      return {};
    case Refusal::Knock:
      if (!f.fromCustody) return {};
      return secretOrServedHint("the knock server refused the credentials", f) + setUpAnewHint(f);
    case Refusal::LoginUnanswered:
      if (f.knockVerified) {
        return "Hint: the knock server verified the credentials, so the master secret is right, "
               "but the shell server did not answer the login under this user's keys: the "
               "server's administrator can see the reason in its log (for example a user index "
               "the shell server does not serve)\n";
      }
      if (!f.fromCustody) return {};
      return secretOrServedHint("the shell server did not answer the login under this user's keys",
                                f) +
             setUpAnewHint(f);
    case Refusal::LoginRefused:
      return std::string(
                 "Hint: the server answered under this user's keys, so the master secret is "
                 "right: the login was refused for another reason. ") +
             (f.passwordSet
                  ? "Check that MURL_LOGIN_PASSWORD holds the deployment's login "
                    "password"
                  : "MURL_LOGIN_PASSWORD is empty or not set: export the deployment's login "
                    "password") +
             "; otherwise the server's administrator can see the reason in its log (for "
             "example a user index mapped to an account that does not exist)\n";
  }
  return {};
}

}  // namespace murl::client
