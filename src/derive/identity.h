// Identities derived from a nine-word mnemonic and an index: an index below
// 1000 gives a user identity (first.last:word-word.wexa, the username), an
// index of 1000 or more a server identity (word-word.word-word.wexa).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "derive/mnemonic.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::derive {

struct WEXAIdentity {
  int64_t IdentityIndex = 0;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string UserIdentity;
  std::string Fingerprint;
  std::string FullFP;
  derive::Mode Mode = kModeORB37;  // qualified: the member shares the type's name
  int64_t CreatedAt = 0;           // seconds since the Unix epoch
};

// Serialised form: keys "identity_index", "first_name", "last_name",
// "full_name", "user_identity", "fingerprint", "full_fp", "mode", "created_at".
void to_json(nlohmann::json& j, const WEXAIdentity& id);
void from_json(const nlohmann::json& j, WEXAIdentity& id);

// Fails with "identity mnemonic must be exactly 9 words" for any other
// number of words. Words are hashed exactly as given (no case folding).
Result<WEXAIdentity> DeriveIdentityFromMnemonic(std::span<const SecretString> words, int64_t index);

}  // namespace murl::derive
