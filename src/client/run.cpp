#include <cinttypes>
#include <cstdio>
#include <string>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "client/client.h"
#include "client/entry.h"
#include "client/info_output.h"
#include "custody/tpm.h"

namespace murl::client {
namespace {

void printBanner() {
  std::string rule = "\033[36m";
  for (int i = 0; i < 70; ++i) rule += "═";
  rule += "\033[0m\n";
  std::FILE* out = infoOut();
  std::fputs(rule.c_str(), out);
  std::fputs("\033[33m                 🔐 MURL CLIENT (STATELESS MODE)\033[0m\n", out);
  std::fputs(rule.c_str(), out);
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
  std::FILE* out = infoOut();
  std::fprintf(out, "Server Index: %07" PRId64 "\n", serverIndex);
  std::fprintf(out, "User Index:   %03" PRId64 "\n", userIndex);
  std::fprintf(out, "Username:     %s\n", username.c_str());
  std::fprintf(out, "Config Dir:   %s\n", configDir.c_str());
  std::fprintf(out, "\n🔐 Deriving credentials from master secret...\n");
  std::fflush(out);

  if (auto s = deriveKnockWords(); !s) return s.error().wrap("failed to derive knock words");
  if (auto s = derivePepper(); !s) return s.error().wrap("failed to derive pepper");
  std::fprintf(out, "✅ Derived %zu knock words\n", knockWords.size());
  std::fprintf(out, "✅ Derived pepper (%zu bytes)\n", pepperBytes->size());
  std::fflush(out);

  // The knock server's address is used as given; only the shell server's
  // is normalised.
  auto address = normalizeAddress(config.SSHAddr);
  if (!address) {
    return Error("error parsing SSH address '" + config.SSHAddr + "': " + address.error().message(),
                 address.error().kind());
  }
  config.SSHAddr = std::move(*address);

  // Said before anything is sent: without it the server refuses the login,
  // and only after the knock and the key derivations.
  if (config.Password.empty()) {
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "⚠️  MURL_LOGIN_PASSWORD is empty or not set: the shell server will refuse the login "
        "(export the deployment's login password)\n");
    std::fflush(stderr);
  }

  // The session keys do not depend on the knock: derive them meanwhile
  // (and during its wait), and while connecting.
  startSessionKeyDerivation();
  const JoinKeysOnReturn joinKeys{*this};

  if (!config.NoKnock) {
    if (auto s = performPortKnock(out); !s) return s.error();
    knockVerified = true;
  }
  if (auto s = connectSSH(channel::kConnectAttempts, out); !s) return s.error();

  CloseOnReturn closer{conn};
  activeConnection.publish(conn.get());
  return handleSSHSession();
}

}  // namespace murl::client
