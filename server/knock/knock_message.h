// The knock message a client sends before it may reach the shell server,
// as the knock process reads it from the network, and its fields as that
// process hands them to the listener, which alone checks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "derive/credentials.h"
#include "privsep_ipc.h"
#include "util/error.h"

namespace murl::server {

// Largest knock message read: the fixed lines and twelve hash lines take
// under 900 bytes, leaving room for long usernames and shell types.
inline constexpr size_t kMaxKnockMessage = 4096;

inline constexpr std::string_view kKnockSuccess = "Authorization successful\n";
inline constexpr std::string_view kKnockRefused = "Authorization failed\n";
// The answer when the server has no knock slot for the client's address.
inline constexpr std::string_view kKnockBusy = "Server busy\n";

struct KnockMessage {
  std::string user;
  int64_t userIndex = 0;
  std::string shell;
  std::vector<std::string> hashes;
};

// Parses the whole message the client sent before its half-close: "USER:",
// "USER-INDEX:" (1 to 999, no leading zeros), "SHELL:" and twelve lines of 64
// lower-case hexadecimal digits, each line ended by a line feed, nothing after.
Result<KnockMessage> parseKnockMessage(std::string_view message);

// The hash lines of a knock: one per knock word.
inline constexpr size_t kKnockHashLines = derive::kKnockWordCount;

// The fields of a parsed knock, as the knock process hands them on.
privsep::Writer encodeKnockFields(const KnockMessage& knock);
Result<KnockMessage> parseKnockFields(const privsep::Message& m);

}  // namespace murl::server
