// What a refused knock or login says about the master secret, and the Hint
// lines after the final error that name what to check. A secret kept from an
// earlier run may have been mistyped there; but once a knock verified, or
// the shell server's reply opened under this user's keys, the secret was
// right, and the refusal has another cause (the login password, the
// server's account mapping) that only the server's log names.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace murl::client {

enum class Refusal {
  None,             // no refusal: a network fault, a bad address, ...
  Knock,            // the knock server did not accept the knock
  LoginUnanswered,  // the shell server ended the login without a reply the keys open
  LoginRefused,     // the reply opened under the keys and refused the login
};

// Which refusal ended a run. `replyOpened`: the shell server's
// authentication reply decrypted under this run's keys.
Refusal classifyRefusal(const Error& error, bool replyOpened);

struct RefusalFacts {
  Refusal refusal = Refusal::None;
  bool knockVerified = false;  // this run's knock was accepted
  bool fromCustody = false;    // the mnemonic came from an earlier run
  bool passwordSet = false;    // a login password was given
  int64_t userIndex = 0;
  std::string bootstrapPath;
  std::string shareDir;
};

// The Hint lines, each ended by a newline; empty when there is nothing to add.
std::string refusalHints(const RefusalFacts& facts);

}  // namespace murl::client
