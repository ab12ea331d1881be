#include "user_table.h"

#include <algorithm>

namespace murl::server {

UserCredentials::~UserCredentials() {
  // The whole buffer: a short name moved away leaves its characters in it.
  secureWipe(username.data(), username.capacity());
}

Result<UserTable> UserTable::derive(std::span<const SecretString> mnemonicWords,
                                    int64_t serverIndex, std::span<const int64_t> userIndices) {
  auto pepper = derive::derivePepper(mnemonicWords, serverIndex);
  if (!pepper) return pepper.error().wrap("failed to derive pepper");

  UserTable table;
  table.m_users.reserve(userIndices.size());
  for (const int64_t index : userIndices) {
    UserCredentials user;
    user.userIndex = index;

    auto username = derive::deriveUsername(mnemonicWords, index);
    if (!username)
      return username.error().wrap(
          format("failed to derive identity of user %lld", static_cast<long long>(index)));
    user.username = std::move(*username);

    auto words = derive::deriveKnockWords(mnemonicWords, serverIndex, index);
    if (!words)
      return words.error().wrap(
          format("failed to derive knock words of user %lld", static_cast<long long>(index)));
    if (words->size() != kKnockHashCount) {
      return errorf("knock word derivation gave %zu words, expected %zu", words->size(),
                    kKnockHashCount);
    }
    for (size_t i = 0; i < kKnockHashCount; ++i) {
      user.knockHashes[i] = SecretString(derive::knockHash(*pepper, (*words)[i].view()));
    }

    auto keys = derive::deriveSessionKeys(mnemonicWords, serverIndex, index);
    if (!keys)
      return keys.error().wrap(
          format("failed to derive session keys of user %lld", static_cast<long long>(index)));
    user.sessionKeys = std::move(*keys);

    table.m_users.push_back(std::move(user));
  }
  std::sort(
      table.m_users.begin(), table.m_users.end(),
      [](const UserCredentials& a, const UserCredentials& b) { return a.userIndex < b.userIndex; });
  return table;
}

Result<UserTable> UserTable::fromEnrolments(std::vector<derive::Enrolment> enrolments,
                                            int64_t serverIndex,
                                            std::span<const int64_t> userIndices) {
  const auto listed = [&](int64_t index) {
    return userIndices.empty() ||
           std::find(userIndices.begin(), userIndices.end(), index) != userIndices.end();
  };
  UserTable table;
  for (derive::Enrolment& e : enrolments) {
    if (e.serverIndex != serverIndex) {
      return errorf("enrolment of user %03lld is for server %07lld, not %07lld",
                    static_cast<long long>(e.userIndex), static_cast<long long>(e.serverIndex),
                    static_cast<long long>(serverIndex));
    }
    if (!listed(e.userIndex)) continue;
    UserCredentials user;
    user.userIndex = e.userIndex;
    user.username = std::move(e.username);
    user.knockHashes = std::move(e.knockHashes);
    user.sessionKeys = std::move(e.sessionKeys);
    table.m_users.push_back(std::move(user));
  }
  std::sort(
      table.m_users.begin(), table.m_users.end(),
      [](const UserCredentials& a, const UserCredentials& b) { return a.userIndex < b.userIndex; });
  for (size_t i = 1; i < table.m_users.size(); ++i) {
    if (table.m_users[i].userIndex == table.m_users[i - 1].userIndex) {
      return errorf("user %03lld is enrolled more than once",
                    static_cast<long long>(table.m_users[i].userIndex));
    }
  }
  for (const int64_t index : userIndices) {
    if (table.find(index) == nullptr) {
      return errorf("user %03lld is to be served but has no enrolment",
                    static_cast<long long>(index));
    }
  }
  if (table.m_users.empty()) return Error("no user to serve: no enrolment was accepted");
  return table;
}

UserTable UserTable::filtered(const std::function<bool(const UserCredentials&)>& keep) const {
  UserTable table;
  for (const UserCredentials& u : m_users) {
    if (keep(u)) table.m_users.push_back(u);
  }
  return table;
}

const UserCredentials* UserTable::find(int64_t userIndex) const {
  const auto it =
      std::lower_bound(m_users.begin(), m_users.end(), userIndex,
                       [](const UserCredentials& u, int64_t index) { return u.userIndex < index; });
  if (it == m_users.end() || it->userIndex != userIndex) return nullptr;
  return &*it;
}

}  // namespace murl::server
