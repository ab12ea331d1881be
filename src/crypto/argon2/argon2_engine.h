// Argon2id (RFC 9106, version 0x13) with a vectorised compression function
// chosen at run time and the lanes of each slice computed on threads.
// Internal to the crypto layer: everything above calls crypto::argon2id.
#pragma once

#include <cstdint>
#include <span>

#include "util/error.h"

namespace murl::crypto::argon2 {

// The compression kernels, slowest to fastest.
enum class Target { Portable, Avx2, Avx512 };

const char* targetName(Target target);
bool targetSupported(Target target);
// The fastest kernel this processor runs.
Target bestTarget();

struct Inputs {
  std::span<const uint8_t> password;
  std::span<const uint8_t> salt;
  std::span<const uint8_t> secret;          // K, usually empty
  std::span<const uint8_t> associatedData;  // X, usually empty
};

struct Params {
  uint32_t passes;
  uint32_t memoryKiB;
  uint32_t lanes;
  // Worker threads including the caller; 0 means one per processor core,
  // never more than the lanes.
  uint32_t threads = 0;
};

// Writes the tag (out.size() bytes, 4 or more) computed with the given
// kernel, which must be supported.
Status argon2idWith(Target target, std::span<uint8_t> out, const Inputs& in, const Params& params);

// The same with the fastest kernel.
inline Status argon2id(std::span<uint8_t> out, const Inputs& in, const Params& params) {
  return argon2idWith(bestTarget(), out, in, params);
}

}  // namespace murl::crypto::argon2
