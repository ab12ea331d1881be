#include "accounts.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace murl::server {
namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Today in days since the epoch, as the shadow file counts.
long daysSinceEpoch() {
  return static_cast<long>(std::time(nullptr) / (24 * 60 * 60));
}

// The account's shadow entry; no entry: an account the shadow file does
// not restrict.
Result<ShadowState> lookUpShadow(const std::string& name) {
  std::vector<char> buf;
  spwd entry{};
  spwd* found = nullptr;
  const int rc = lookUpWithRoom(buf, [&](std::vector<char>& b) {
    return ::getspnam_r(name.c_str(), &entry, b.data(), b.size(), &found);
  });
  if (rc == ENOENT || (rc == 0 && found == nullptr)) return ShadowState{};
  if (rc != 0) return errorf("cannot read the shadow entry: %s", std::strerror(rc));
  ShadowState s;
  s.passwordField = found->sp_pwdp != nullptr ? found->sp_pwdp : "";
  s.expireDay = found->sp_expire;
  return s;
}

}  // namespace

int lookUpWithRoom(std::vector<char>& buffer,
                   const std::function<int(std::vector<char>&)>& lookup) {
  // The size the system suggests first; a larger one while an entry does
  // not fit.
  if (buffer.empty()) {
    const long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 16384);
  }
  for (;;) {
    const int rc = lookup(buffer);
    if (rc != ERANGE || buffer.size() >= (size_t{1} << 20)) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

Result<Account> lookUpAccount(std::string_view name) {
  const std::string key(name);
  std::vector<char> buf;
  passwd entry{};
  passwd* found = nullptr;
  const int rc = lookUpWithRoom(buf, [&](std::vector<char>& b) {
    return ::getpwnam_r(key.c_str(), &entry, b.data(), b.size(), &found);
  });
  if (rc != 0) return errorf("cannot look the account up: %s", std::strerror(rc));
  if (found == nullptr) return errorf("no such account");
  Account a;
  a.name = found->pw_name;
  a.uid = found->pw_uid;
  a.gid = found->pw_gid;
  a.home = found->pw_dir != nullptr ? found->pw_dir : "";
  a.shell = found->pw_shell != nullptr && found->pw_shell[0] != '\0' ? found->pw_shell : "/bin/sh";
  return a;
}

bool shellListed(std::string_view shell, std::string_view shellsText) {
  std::istringstream lines{std::string(shellsText)};
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t end = line.find_last_not_of(" \t\r");
    if (line.substr(start, end - start + 1) == shell) return true;
  }
  return false;
}

Status checkShadow(const ShadowState& shadow, long today) {
  // Logins here never use the Unix password, so an account without one is
  // not locked: useradd leaves "!" alone (no password set), and "*" or an
  // empty field say the same. "usermod -L" and "passwd -l" lock an account
  // by putting "!" before whatever the field held ("!$y$...", "!*", "!!").
  const std::string& field = shadow.passwordField;
  if (field.size() > 1 && field.front() == '!') return errorf("account is locked");
  // chage -E 0 expires an account for good: day 0 counts as a date.
  if (shadow.expireDay >= 0 && today >= shadow.expireDay) return errorf("account has expired");
  return {};
}

Status checkAccount(const Account& account, const LoginPolicy& policy) {
  if (account.uid == 0 && !policy.permitRootLogin) {
    return errorf("uid 0 and PermitRootLogin is not yes");
  }
  std::ifstream shells(policy.shellsFile);
  std::stringstream text;
  if (shells) text << shells.rdbuf();
  if (!shells || !shellListed(account.shell, text.str())) {
    return errorf("login shell %s is not listed in %s", account.shell.c_str(),
                  policy.shellsFile.c_str());
  }
  if (account.uid != 0 && ::access(policy.nologinFile.c_str(), F_OK) == 0) {
    return errorf("%s exists", policy.nologinFile.c_str());
  }
  return {};
}

Result<Account> admitAccount(std::string_view name, const LoginPolicy& policy) {
  auto account = lookUpAccount(name);
  if (!account) return account.error();
  if (Status s = checkAccount(*account, policy); !s) return s.error();
  auto shadow = lookUpShadow(account->name);
  if (!shadow) return shadow.error();
  if (Status s = checkShadow(*shadow, daysSinceEpoch()); !s) return s.error();
  return account;
}

Result<std::vector<gid_t>> loginGroups(const Account& account) {
  int count = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.resize(static_cast<size_t>(count));
    int n = count;
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      std::sort(groups.begin(), groups.end());
      groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
      return groups;
    }
    // Too small: n now holds the number needed.
    count = std::max(n, count * 2);
  }
  return errorf("cannot list the groups of %s", account.name.c_str());
}

std::vector<std::string> loginArgv(const Account& account, const std::string& command) {
  const std::string base = baseName(account.shell);
  if (!command.empty()) return {base, "-c", command};
  return {"-" + base};
}

std::vector<std::string> loginEnvironment(const Account& account,
                                          const LoginEnvironmentParts& parts) {
  std::vector<std::string> env = {
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + account.shell,
      account.uid == 0 ? "PATH=/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin"
                       : "PATH=/usr/local/bin:/usr/bin:/bin",
      "MAIL=/var/mail/" + account.name,
      "TERM=" + parts.term,
  };
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  const auto set = [&](const std::string& entry) {
    const std::string name = nameOf(entry);
    if (name.size() < 2) return;  // not NAME=value
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  };
  for (const std::string& e : parts.inherited) {
    const std::string name = nameOf(e);
    const bool fixed = std::any_of(env.begin(), env.end(),
                                   [&](const std::string& have) { return have.starts_with(name); });
    if (!fixed && name.size() >= 2) env.push_back(e);
  }
  for (const std::string& e : parts.pam) set(e);
  return env;
}

}  // namespace murl::server
