// The local accounts sessions run under when the server runs as root: who
// may log in, and the world a login shell starts in. Everything here only
// reads the account databases; nothing changes a process's identity.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace murl::server {

// A local account as the password database describes it.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;  // never empty: an empty entry means /bin/sh
};

// What a login is checked against; the paths only change in tests.
struct LoginPolicy {
  bool permitRootLogin = false;
  std::string shellsFile = "/etc/shells";
  std::string nologinFile = "/etc/nologin";
};

// The shadow entry's say on a login, as getspnam gives it.
struct ShadowState {
  std::string passwordField;  // "!" before a hash (or "*", "!") is a locked account
  long expireDay = -1;        // days since the epoch; -1: never
};

// Runs a reentrant database look-up (getpwnam_r and its kin) as
// lookup(buffer), growing `buffer` while the entry does not fit (ERANGE),
// up to 1 MiB; returns the look-up's last result. What it fills in points
// into `buffer`.
int lookUpWithRoom(std::vector<char>& buffer, const std::function<int(std::vector<char>&)>& lookup);

// The account `name` from the password database.
Result<Account> lookUpAccount(std::string_view name);

// Whether `shell` is a line of `shellsText` (the contents of /etc/shells).
bool shellListed(std::string_view shell, std::string_view shellsText);

// A locked or expired account is refused; `today` in days since the epoch.
// An account with no password ("!" alone, as useradd leaves it, "*" or
// empty) is not locked: murl's logins do not use the Unix password.
Status checkShadow(const ShadowState& shadow, long today);

// The checks of the password entry, in the order they are made: root
// without permission, a login shell not in the shells file, the nologin
// file for anyone but root.
Status checkAccount(const Account& account, const LoginPolicy& policy);

// The account looked up and checked (checkAccount, then its shadow entry
// with checkShadow): the error says why a login is refused.
Result<Account> admitAccount(std::string_view name, const LoginPolicy& policy);

// The supplementary groups of the account (its primary group included),
// sorted, without duplicates: the list a login process carries.
Result<std::vector<gid_t>> loginGroups(const Account& account);

// argv of the login shell: "-bash" for /bin/bash, or with a command
// {"bash", "-c", command}.
std::vector<std::string> loginArgv(const Account& account, const std::string& command);

// What a login's environment is made of besides the account itself.
struct LoginEnvironmentParts {
  std::string term;                    // TERM
  std::vector<std::string> inherited;  // "NAME=value": LANG, LC_* and passed variables
  std::vector<std::string> pam;        // "NAME=value" from the PAM modules
};

// A login's whole environment, built from nothing: HOME, USER, LOGNAME,
// SHELL, PATH (with the sbin folders for root), MAIL, TERM, the inherited
// entries, then the PAM entries, which replace any of the same name.
std::vector<std::string> loginEnvironment(const Account& account,
                                          const LoginEnvironmentParts& parts);

}  // namespace murl::server
