#include <cinttypes>
#include <cstdio>
#include <string>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "client/client.h"
#include "client/entry.h"
#include "custody/tpm.h"

namespace murl::client {
namespace {

void printBanner() {
  std::string rule = "\033[36m";
  for (int i = 0; i < 70; ++i) rule += "═";
  rule += "\033[0m\n";
  std::fputs(rule.c_str(), stdout);
  std::fputs("\033[33m                 🔐 MURL CLIENT (STATELESS MODE)\033[0m\n", stdout);
  std::fputs(rule.c_str(), stdout);
}

// Closes the shell-server connection whatever way Run leaves. The object
// itself stays alive with the client, which unpublishes it before it goes.
struct CloseOnReturn {
  std::unique_ptr<channel::Conn>& conn;  // a reconnection replaces it
  ~CloseOnReturn() {
    if (conn) conn->close();
  }
};

// Joins a background key derivation that the run did not take (a failed
// knock, connect or handshake), so no worker outlives the run.
struct JoinKeysOnReturn {
  MURLClient& client;
  ~JoinKeysOnReturn() { client.discardSessionKeyDerivation(); }
};

}  // namespace

MURLClient::MURLClient(ClientConfig cfg, int64_t serverIdx, int64_t userIdx)
    : config(std::move(cfg)), serverIndex(serverIdx), userIndex(userIdx) {
  configDir = config.ConfigDir;
}

MURLClient::~MURLClient() {
  discardSessionKeyDerivation();
  // Unpublish before the connection is destroyed with the client.
  if (conn) activeConnection.unpublish(conn.get());
}

Result<std::string> normalizeAddress(const std::string& address) {
  auto split = channel::splitHostPort(address);
  if (!split) return split.error();
  auto [host, port] = std::move(*split);
  if (port.empty()) return Error("address " + address + ": missing port in address");
  if (host.empty()) host = "localhost";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<int> MURLClient::Run() {
  printBanner();
  std::printf("Server Index: %07" PRId64 "\n", serverIndex);
  std::printf("User Index:   %03" PRId64 "\n", userIndex);
  std::printf("Username:     %s\n", username.c_str());
  std::printf("Config Dir:   %s\n", configDir.c_str());
  std::printf("\n🔐 Deriving credentials from master secret...\n");
  std::fflush(stdout);

  if (auto s = deriveKnockWords(); !s) return s.error().wrap("failed to derive knock words");
  if (auto s = derivePepper(); !s) return s.error().wrap("failed to derive pepper");
  std::printf("✅ Derived %zu knock words\n", knockWords.size());
  std::printf("✅ Derived pepper (%zu bytes)\n", pepperBytes->size());
  std::fflush(stdout);

  // The knock server's address is used as given; only the shell server's
  // is normalised.
  auto address = normalizeAddress(config.SSHAddr);
  if (!address) {
    return Error("error parsing SSH address '" + config.SSHAddr + "': " + address.error().message(),
                 address.error().kind());
  }
  config.SSHAddr = std::move(*address);

  // The session keys do not depend on the knock: derive them meanwhile
  // (and during its wait), and while connecting.
  startSessionKeyDerivation();
  const JoinKeysOnReturn joinKeys{*this};

  if (!config.NoKnock) {
    if (auto s = performPortKnock(); !s) return s.error();
  }
  if (auto s = connectSSH(); !s) return s.error();

  CloseOnReturn closer{conn};
  activeConnection.publish(conn.get());
  return handleSSHSession();
}

}  // namespace murl::client
