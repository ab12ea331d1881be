// The enrolment file: what a server needs to admit this user on this server
// index, derived here from the mnemonic so that the server never holds it.
#include "derive/enrolment.h"

#include <sys/stat.h>

#include <cerrno>

#include "client/client.h"
#include "custody/private_files.h"

namespace murl::client {

Status MURLClient::writeEnrolment(const std::string& path) {
  // Whoever holds the file logs in as this user: it goes only where no one
  // else can take it on its way to the administrator. Checked before the
  // derivations; a directory that does not exist fails at the creation.
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (auto ok = custody::checkPrivateDirectory(dir, custody::DirectoryUse::ExclusiveFile); !ok) {
      return ok.error().wrap("directory " + dir + " is not private");
    }
  }
  derive::Enrolment e;
  e.serverIndex = serverIndex;
  e.userIndex = userIndex;
  auto name = deriveUsernameFromIndex();
  if (!name) return name.error().wrap("failed to derive username");
  e.username = std::move(*name);
  if (auto s = deriveKnockWords(); !s) return s.error().wrap("failed to derive knock words");
  if (auto s = derivePepper(); !s) return s.error().wrap("failed to derive pepper");
  if (knockWords.size() != e.knockHashes.size()) {
    return errorf("knock word derivation gave %zu words, expected %zu", knockWords.size(),
                  e.knockHashes.size());
  }
  for (size_t i = 0; i < knockWords.size(); ++i) {
    e.knockHashes[i] = SecretString(getKnockHash(knockWords[i].view()));
  }
  auto keys = deriveSessionKeys();
  if (!keys) return keys.error().wrap("failed to derive session keys");
  e.sessionKeys.clientToServer = std::move(keys->clientToServer);
  e.sessionKeys.serverToClient = std::move(keys->serverToClient);

  auto text = derive::encodeEnrolment(e);
  if (!text) return text.error();
  return custody::writePrivateFileExclusive(path, text->bytes());
}

}  // namespace murl::client
