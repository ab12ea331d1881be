#include "login_password.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "secret_input.h"

namespace murl::server {

std::string loginPasswordPath(const ServerOptions& options) {
  if (!options.loginPasswordFile.empty()) return options.loginPasswordFile;
  const char* dir = ::getenv(std::string(kCredentialsDirectoryVariable).c_str());
  if (dir == nullptr || dir[0] == '\0') return {};
  return std::string(dir) + "/" + std::string(kLoginPasswordCredential);
}

Result<SecretString> takeLoginPassword(const ServerOptions& options) {
  const std::string name(kLoginPasswordVariable);
  std::optional<SecretString> fromEnvironment;
  if (char* value = ::getenv(name.c_str()); value != nullptr) {
    if (value[0] != '\0') fromEnvironment.emplace(value);
    secureWipe(value, std::strlen(value));
    ::unsetenv(name.c_str());
  }
  const std::string path = loginPasswordPath(options);
  if (!path.empty()) {
    auto password = readSecretFile(path);
    if (!password) return password.error().wrap("failed to read the login password");
    if (password->empty()) return errorf("the login password in %s is empty", path.c_str());
    return password;
  }
  if (!fromEnvironment) {
    return errorf("%s is not set; refusing to start without a login password", name.c_str());
  }
  return std::move(*fromEnvironment);
}

}  // namespace murl::server
