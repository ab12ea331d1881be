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
  return std::optional<AccountEntry>(AccountEntry{found->pw_uid, found->pw_name});
}

std::string rangeText(int64_t first, int64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// The problems of the "User" lines: an index given twice, an account that
// does not exist or has uid 0 without PermitRootLogin, and, for a server
// that is not root, an account other than its own (it cannot switch users).
void checkMappings(const ServerOptions& o, std::vector<std::string>& problems) {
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
  }
}

// The account the sandboxed children switch to, which only a server running
// as root switches to: it must exist and must not be root itself.
void checkPrivsepUser(const ParsedOptions& parsed, std::vector<std::string>& problems) {
  if (::geteuid() != 0) return;
  const std::string& name = parsed.options.privsepUser;
  const auto where = parsed.origins.find("privsep-user");
  const auto problem = [&](const std::string& what) {
    problems.push_back(where == parsed.origins.end() ? what : where->second + ": " + what);
  };
  auto entry = lookUpAccount(name.c_str(), 0, true);
  if (!entry) {
    problem(entry.error()
                .wrap("cannot look up privilege separation account " + text::quote(name))
                .message());
  } else if (!*entry) {
    problem("privilege separation account " + text::quote(name) + " does not exist");
  } else if ((*entry)->uid == 0) {
    problem("privilege separation account " + text::quote(name) +
            " has uid 0: it must be an unprivileged account");
  }
}

// The enrolment files against the mappings: a mapped index nobody enrolled
// for, and, where a user needs a mapping to be served, an enrolled user
// without one.
void checkEnrolledMappings(const ServerOptions& o, const std::vector<EnrolmentFile>& files,
                           std::vector<std::string>& problems) {
  std::set<int64_t> enrolled;
  for (const EnrolmentFile& f : files) enrolled.insert(f.record.userIndex);
  for (const AccountMapping& m : o.accounts) {
    // A range maps whoever of it enrols; one that holds nobody is a mistake.
    const auto it = enrolled.lower_bound(m.first);
    if (it != enrolled.end() && *it <= m.last) continue;
    problems.push_back(mappingOrigin(m) + ": " +
                       (m.first == m.last
                            ? format("user %lld is mapped but has no enrolment in %s",
                                     static_cast<long long>(m.first), o.enrolmentDir.c_str())
                            : format("users %s are mapped but none has an enrolment in %s",
                                     rangeText(m.first, m.last).c_str(), o.enrolmentDir.c_str())));
  }
  if (!accountsRequired(o, ::geteuid() == 0)) return;
  for (const EnrolmentFile& f : files) {
    const int64_t index = f.record.userIndex;
    const bool listed =
        o.users.empty() || std::find(o.users.begin(), o.users.end(), index) != o.users.end();
    if (listed && accountFor(o, index) == nullptr) {
      problems.push_back(format("enrolment file %s: user %lld has no account mapping: not served",
                                f.path.c_str(), static_cast<long long>(index)));
    }
  }
}

}  // namespace

std::vector<std::string> checkConfiguration(const ParsedOptions& parsed) {
  std::vector<std::string> problems;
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
  checkMappings(o, problems);
  checkPrivsepUser(parsed, problems);
  if (!o.enrolmentDir.empty() && o.serverIndex != 0) {
    // Each refused file is logged as at start-up; a directory that leaves a
    // listed user, or every user, without credentials is a problem here.
    auto files = loadEnrolmentFiles(o.enrolmentDir, o.serverIndex);
    Status served = files ? Status{} : Status(files.error());
    if (files) {
      checkEnrolledMappings(o, *files, problems);
      std::vector<derive::Enrolment> records;
      for (EnrolmentFile& f : *files) records.push_back(std::move(f.record));
      auto users = UserTable::fromEnrolments(std::move(records), o.serverIndex, o.users);
      if (!users) served = users.error().wrap("enrolment directory " + o.enrolmentDir);
    }
    if (!served) problems.push_back(served.error().message());
  }
  const std::string password = loginPasswordPath(o);
  if (!password.empty()) {
    checkFile(password, "login-password-file");
  } else {
    const char* value = ::getenv(std::string(kLoginPasswordVariable).c_str());
    if (value == nullptr || value[0] == '\0') {
      problems.push_back(format(
          "no login password: set LoginPasswordFile (--login-password-file), or %s or %s in the "
          "environment",
          std::string(kCredentialsDirectoryVariable).c_str(),
          std::string(kLoginPasswordVariable).c_str()));
    }
  }
  return problems;
}

}  // namespace murl::server
