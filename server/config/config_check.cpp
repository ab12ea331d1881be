#include "config_check.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "accounts.h"
#include "enrolment_dir.h"
#include "login_password.h"
#include "secret_input.h"
#include "user_table.h"
#include "util/text.h"

namespace murl::server {
namespace {

// What the password database says of one account: nullopt when it has
// no such account.
struct AccountEntry {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

Result<std::optional<AccountEntry>> lookUpAccount(const char* name, uid_t uid, bool byName) {
  std::vector<char> buf;
  passwd pw{};
  passwd* found = nullptr;
  const int err = lookUpWithRoom(buf, [&](std::vector<char>& b) {
    return byName ? ::getpwnam_r(name, &pw, b.data(), b.size(), &found)
                  : ::getpwuid_r(uid, &pw, b.data(), b.size(), &found);
  });
  // Not found is reported as 0 with no entry, or by some sources as an
  // errno value meaning the same.
  if (err == 0 && found == nullptr) return std::optional<AccountEntry>();
  if (err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) {
    return std::optional<AccountEntry>();
  }
  if (err != 0) return errorf("password database: %s", std::strerror(err));
  return std::optional<AccountEntry>(AccountEntry{found->pw_uid, found->pw_gid, found->pw_name});
}

std::string rangeText(int64_t first, int64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// The problems of the "User" lines: an index given twice, an account that
// does not exist or has uid 0 without PermitRootLogin, and, for a server
// that is not root, an account other than its own (it cannot switch users).
// A server running as root also checks each account as a login does: one
// it would refuse (locked, expired, a login shell not in /etc/shells,
// /etc/nologin) is a warning, since everyone else is still served.
void checkMappings(const ServerOptions& o, ConfigReport& report) {
  std::vector<std::string>& problems = report.problems;
  const auto problem = [&](const AccountMapping& m, const std::string& what) {
    problems.push_back(mappingOrigin(m) + ": " + what);
  };
  for (size_t j = 0; j < o.accounts.size(); ++j) {
    const AccountMapping& later = o.accounts[j];
    for (size_t i = 0; i < j; ++i) {
      const AccountMapping& earlier = o.accounts[i];
      const int64_t first = std::max(earlier.first, later.first);
      const int64_t last = std::min(earlier.last, later.last);
      if (first > last) continue;
      problem(later, format("user %s %s already mapped by %s, which is the one used",
                            rangeText(first, last).c_str(), first == last ? "is" : "are",
                            mappingOrigin(earlier).c_str()));
    }
  }

  const uid_t self = ::geteuid();
  std::optional<AccountEntry> own;
  if (auto entry = lookUpAccount(nullptr, self, false); entry) own = *entry;
  LoginPolicy policy;
  policy.permitRootLogin = o.permitRootLogin;
  for (const AccountMapping& m : o.accounts) {
    auto entry = lookUpAccount(m.account.c_str(), 0, true);
    if (!entry) {
      problem(m, entry.error().wrap("cannot look up account " + text::quote(m.account)).message());
      continue;
    }
    if (!*entry) {
      problem(m, "unknown account " + text::quote(m.account));
      continue;
    }
    if ((*entry)->uid == 0 && !o.permitRootLogin) {
      problem(m, "account " + text::quote(m.account) +
                     " has uid 0: mapping a user to it takes PermitRootLogin yes");
    }
    if (self != 0 && (*entry)->uid != self) {
      const std::string ownName = own ? text::quote(own->name) : format("uid %u", self);
      problem(m, format("the server does not run as root, so its sessions run as its own user "
                        "%s, not as %s",
                        ownName.c_str(), text::quote(m.account).c_str()));
    }
    if (self == 0 && ((*entry)->uid != 0 || o.permitRootLogin)) {
      if (auto admitted = admitAccount(m.account, policy); !admitted) {
        report.warnings.push_back(mappingOrigin(m) + ": a login as " + text::quote(m.account) +
                                  " is refused: " + admitted.error().message());
      }
    }
  }
}

// The knock and shell servers each listen on an address of their own.
void checkListenAddresses(const ParsedOptions& parsed, std::vector<std::string>& problems) {
  const ServerOptions& o = parsed.options;
  if (o.noKnock || o.knockListen != o.shellListen || o.shellListen.ends_with(":0")) return;
  std::string what = "KnockListen and ShellListen are both " + o.shellListen +
                     ": the knock server and the shell server need an address each";
  for (const std::string_view option : {"shell-listen", "knock-listen"}) {
    if (const auto where = parsed.origins.find(option); where != parsed.origins.end()) {
      what = where->second + ": " + what;
      break;
    }
  }
  problems.push_back(what);
}

// The account the sandboxed children switch to, which only a server running
// as root switches to (without root the sandbox skips the identity change).
void checkPrivsepUser(const ParsedOptions& parsed, std::vector<std::string>& problems) {
  if (::geteuid() != 0) return;
  const auto where = parsed.origins.find("privsep-user");
  if (Status s = checkPrivsepAccount(parsed.options.privsepUser); !s) {
    problems.push_back(where == parsed.origins.end() ? s.error().message()
                                                     : s.error().wrap(where->second).message());
  }
}

// The enrolment files against the mappings and the users to serve, as the
// server takes them at start-up: each refused file is a warning naming it
// and the reason, as the server logs it; so are a mapped index nobody
// enrolled for and an enrolled user without the mapping it needs, since
// the server serves everyone else. Only a directory the server cannot use,
// a listed user without an enrolment or nobody left to serve stop it.
void checkEnrolments(const ServerOptions& o, ConfigReport& report) {
  auto scan = scanEnrolmentDir(o.enrolmentDir, o.serverIndex);
  if (!scan) {
    report.problems.push_back(scan.error().message());
    return;
  }
  for (const std::string& line : scan->refused) report.warnings.push_back(line);

  std::set<int64_t> enrolled;
  for (const EnrolmentFile& f : scan->accepted) enrolled.insert(f.record.userIndex);
  for (const AccountMapping& m : o.accounts) {
    // A range maps whoever of it enrols; one that holds nobody is a mistake.
    const auto it = enrolled.lower_bound(m.first);
    if (it != enrolled.end() && *it <= m.last) continue;
    report.warnings.push_back(
        mappingOrigin(m) + ": " +
        (m.first == m.last ? format("user %lld is mapped but has no enrolment in %s",
                                    static_cast<long long>(m.first), o.enrolmentDir.c_str())
                           : format("users %s are mapped but none has an enrolment in %s",
                                    rangeText(m.first, m.last).c_str(), o.enrolmentDir.c_str())));
  }
  const bool required = accountsRequired(o, ::geteuid() == 0);
  size_t served = 0;
  for (const EnrolmentFile& f : scan->accepted) {
    const int64_t index = f.record.userIndex;
    const bool listed =
        o.users.empty() || std::find(o.users.begin(), o.users.end(), index) != o.users.end();
    if (!listed) continue;
    if (required && accountFor(o, index) == nullptr) {
      report.warnings.push_back(
          format("enrolment file %s: user %lld has no account mapping: not served", f.path.c_str(),
                 static_cast<long long>(index)));
      continue;
    }
    ++served;
  }

  std::vector<derive::Enrolment> records;
  for (EnrolmentFile& f : scan->accepted) records.push_back(std::move(f.record));
  auto users = UserTable::fromEnrolments(std::move(records), o.serverIndex, o.users);
  if (!users) {
    report.problems.push_back(
        users.error().wrap("enrolment directory " + o.enrolmentDir).message());
  } else if (served == 0) {
    report.problems.push_back(
        "no user to serve: no user index has an account mapping (User lines, --user)");
  }
}

// Where the server looks for the login password, and how to name its file.
std::string missingLoginPassword(const ServerOptions& o) {
  return format(
      "no login password: LoginPasswordFile is not set, %s is not set (systemd sets it for "
      "LoadCredential=%s:FILE), and %s is not in the environment; put the password alone in a "
      "file of mode 0600 and name it with \"LoginPasswordFile FILE\" in %s (or "
      "--login-password-file=FILE)",
      std::string(kCredentialsDirectoryVariable).c_str(),
      std::string(kLoginPasswordCredential).c_str(), std::string(kLoginPasswordVariable).c_str(),
      o.configFile.empty() ? "the configuration file" : o.configFile.c_str());
}

}  // namespace

std::vector<std::string> unknownAccountMappings(const ServerOptions& o) {
  std::vector<std::string> lines;
  for (const AccountMapping& m : o.accounts) {
    auto entry = lookUpAccount(m.account.c_str(), 0, true);
    if (entry && !*entry)
      lines.push_back(mappingOrigin(m) + ": unknown account " + text::quote(m.account));
  }
  return lines;
}

Status checkPrivsepAccount(const std::string& name) {
  auto entry = lookUpAccount(name.c_str(), 0, true);
  if (!entry) {
    return entry.error().wrap("cannot look up privilege separation account " + text::quote(name));
  }
  if (!*entry)
    return Error("privilege separation account " + text::quote(name) + " does not exist");
  if ((*entry)->uid == 0 || (*entry)->gid == 0) {
    return Error("privilege separation account " + text::quote(name) +
                 ((*entry)->uid == 0 ? " has uid 0" : " has gid 0") +
                 ": it must be an unprivileged account");
  }
  return {};
}

ConfigReport checkConfiguration(const ParsedOptions& parsed) {
  ConfigReport report;
  std::vector<std::string>& problems = report.problems;
  for (const Error& e : parsed.problems) problems.push_back(e.message());

  const ServerOptions& o = parsed.options;
  const auto checkFile = [&](const std::string& path, std::string_view option) {
    if (path.empty()) return;
    if (Status s = checkSecretFile(path); !s) {
      const auto where = parsed.origins.find(option);
      problems.push_back(where == parsed.origins.end() ? s.error().message()
                                                       : s.error().wrap(where->second).message());
    }
  };
  checkFile(o.secretFile, "secret-file");
  checkFile(o.passphraseFile, "passphrase-file");
  checkFile(o.mnemonicFile, "mnemonic-file");
  checkMappings(o, report);
  checkListenAddresses(parsed, problems);
  checkPrivsepUser(parsed, problems);
  if (!o.enrolmentDir.empty() && o.serverIndex != 0) checkEnrolments(o, report);
  const std::string password = loginPasswordPath(o);
  if (!password.empty()) {
    checkFile(password, "login-password-file");
  } else {
    const char* value = ::getenv(std::string(kLoginPasswordVariable).c_str());
    if (value == nullptr || value[0] == '\0') problems.push_back(missingLoginPassword(o));
  }
  return report;
}

}  // namespace murl::server
