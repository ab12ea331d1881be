#include "config_check.h"

#include <cstdlib>

#include "enrolment_dir.h"
#include "login_password.h"
#include "secret_input.h"
#include "user_table.h"

namespace murl::server {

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
  if (!o.enrolmentDir.empty() && o.serverIndex != 0) {
    // Each refused file is logged as at start-up; a directory that leaves a
    // listed user, or every user, without credentials is a problem here.
    auto enrolments = loadEnrolmentDir(o.enrolmentDir, o.serverIndex);
    Status served = enrolments ? Status{} : Status(enrolments.error());
    if (enrolments) {
      auto users = UserTable::fromEnrolments(std::move(*enrolments), o.serverIndex, o.users);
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
