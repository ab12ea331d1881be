// Command line of murl-server: GNU-style long options ("--name=value",
// "--flag"). Secrets never come from here; the options only name the files
// that hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace murl::server {

// How the server answers a client's "PADDING:" request.
enum class PaddingPolicy {
  Accept,  // grant the size the client asked for when it can be framed, else legacy
  Legacy,  // always answer LEGACY
  Fixed,   // always answer the configured size
};

// Whether the server offers per-connection keys in its mode line.
enum class ConnKeyPolicy {
  Off,      // no offer: the base protocol only
  Offer,    // offer them; clients that do not take the offer keep the session keys
  Require,  // offer them and close connections that do not take the offer
};

struct ServerOptions {
  std::string knockListen = "127.0.0.1:2020";
  std::string shellListen = "127.0.0.1:2222";
  int64_t serverIndex = 0;
  std::vector<int64_t> users;  // sorted, without duplicates

  // Where the credentials come from: a master secret (file or prompt) with an
  // optional passphrase file, or a mnemonic (file or prompt).
  std::string secretFile;
  std::string passphraseFile;
  std::string mnemonicFile;
  bool promptMnemonic = false;

  bool noKnock = false;
  std::chrono::seconds knockWindow{30};
  std::chrono::seconds handshakeTimeout{10};
  int64_t maxSessions = 32;

  // The program run in each session's terminal: an absolute path, or a
  // command line for /bin/sh -c. Both empty: $SHELL, else /bin/sh.
  std::string shell;
  std::string command;

  PaddingPolicy padding = PaddingPolicy::Accept;
  int64_t fixedPadding = 0;
  // Send "READY_FOR_SHELL" as a record of its own after the negotiation reply.
  bool readySeparate = false;
  ConnKeyPolicy connKey = ConnKeyPolicy::Offer;
  // Offer session control ("ctrl") with the forward-secret keys.
  bool control = true;

  bool help = false;
};

// Parses the arguments after the program name.
Result<ServerOptions> parseServerOptions(std::span<const std::string_view> args);

// "1,2,5-7" -> {1, 2, 5, 6, 7}; every index 1 to 999.
Result<std::vector<int64_t>> parseUserList(std::string_view text);

std::string usageText();

}  // namespace murl::server
