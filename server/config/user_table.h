// The credentials of every user the server admits: taken from enrolment
// files, or (for demonstrations and tests) derived once at start-up from the
// master mnemonic, so that no connection waits for Argon2id.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "derive/credentials.h"
#include "derive/enrolment.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::server {

inline constexpr size_t kKnockHashCount = derive::kKnockWordCount;

struct UserCredentials {
  UserCredentials() = default;
  UserCredentials(const UserCredentials&) = default;
  UserCredentials(UserCredentials&&) = default;
  UserCredentials& operator=(const UserCredentials&) = default;
  UserCredentials& operator=(UserCredentials&&) = default;
  // The username is wiped with the rest: it is half of what a login needs.
  ~UserCredentials();

  int64_t userIndex = 0;
  std::string username;
  // The twelve knock hashes a client of this user must send, in order, as
  // 64 lower-case hexadecimal digits each.
  std::array<SecretString, kKnockHashCount> knockHashes;
  derive::SessionKeys sessionKeys;
};

class UserTable {
 public:
  // Derives the pepper once and, per user, the username, the knock hashes
  // and the session keys.
  static Result<UserTable> derive(std::span<const SecretString> mnemonicWords, int64_t serverIndex,
                                  std::span<const int64_t> userIndices);
  // The users of the enrolment records, which must all be for serverIndex
  // with no user index twice. With userIndices, only those users are
  // served, and each of them must be enrolled; without, every enrolled user.
  static Result<UserTable> fromEnrolments(std::vector<derive::Enrolment> enrolments,
                                          int64_t serverIndex,
                                          std::span<const int64_t> userIndices);

  // A copy holding only the users `keep` accepts.
  UserTable filtered(const std::function<bool(const UserCredentials&)>& keep) const;

  // nullptr when the index is not served.
  const UserCredentials* find(int64_t userIndex) const;
  const std::vector<UserCredentials>& users() const { return m_users; }

 private:
  std::vector<UserCredentials> m_users;  // sorted by index
};

}  // namespace murl::server
