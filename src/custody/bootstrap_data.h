// The record behind the bootstrap file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/secret.h"

namespace murl::custody {

using ByteArray = std::optional<std::vector<uint8_t>>;  // nullopt: never set (JSON null)

// One sealed key, as stored in the bootstrap file.
struct TPMKey {
  ByteArray EncryptedBlob;
  ByteArray IV;
  ByteArray WrappedKey;
  ByteArray PublicBlob;
  std::string KeyType;
  ByteArray PCRHash;
};

struct BootstrapData {
  int64_t ServerIndex = 0;
  int64_t UserIndex = 0;
  SecretString MasterMnemonic;
  ByteArray Pepper;
  int64_t CreatedAt = 0;
  bool TPMEnabled = false;
  std::vector<TPMKey> TPMKeys;
  // The highest connection-key version a login with this server succeeded
  // over (2: forward-secret keys); 0 when never recorded.
  int64_t FreshKeys = 0;
};

}  // namespace murl::custody
