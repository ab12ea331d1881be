// The client record and its configuration. One MURLClient exists per
// process; every client operation is an operation on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/extensions.h"
#include "channel/handshake.h"
#include "channel/resume.h"
#include "client/session_stream.h"
#include "custody/bootstrap_data.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::channel {
class Conn;
class LineReader;
class EncryptedSession;
struct ConnKeyAgreement;
}  // namespace murl::channel
namespace murl::custody {
class Manager;
class TpmDevice;
}  // namespace murl::custody

namespace murl::client {

struct ClientConfig {
  std::string ServerAddr = "localhost:2020";
  std::string SSHAddr = "localhost:2222";
  std::string ShellType = "vesh";
  std::string ConfigPath;
  int64_t PaddingSize = 0;
  int64_t Keepalive = 15;          // seconds; 0 turns the keepalive off
  int64_t ReconnectTimeout = 600;  // seconds; 0 turns resuming off
  int64_t KnockWait = 1;           // seconds between a knock's success and the dial
  std::string PQCMode = "auto";
  std::string FreshKeys = "auto";  // auto, require or any
  bool HMACEnabled = false;
  std::string Username;
  SecretString Password;  // the deployment's login password (MURL_LOGIN_PASSWORD)
  bool Debug = false;
  bool Quiet = false;  // only warnings, errors, prompts and the closing line
  bool BrowserAuth = false;
  bool NoKnock = false;
  std::string ORB37Addr;
  std::string ServerID;
  bool Insecure = false;
  int64_t ServerIndex = 0;
  int64_t UserIndex = 0;
  SecretString MasterSecret;
  SecretString Passphrase;
  std::string ConfigDir = "config/murl-client";
  bool ForceTPM = false;
  // One character typed at the start of a line that begins an escape
  // sequence, or "none".
  std::string EscapeChar = "~";
  bool ShowVersion = false;  // -version: print it and stop
  // -enrol: write the enrolment file for this server and user here and stop.
  std::string EnrolFile;
};

class MURLClient {
 public:
  MURLClient(ClientConfig config, int64_t serverIndex, int64_t userIndex);
  ~MURLClient();
  MURLClient(const MURLClient&) = delete;
  MURLClient& operator=(const MURLClient&) = delete;

  // One run: banner, credentials, knock, connect, handshake, session. The
  // result is the process exit status the session ended with.
  Result<int> Run();

  // Bootstrap (custody of the master mnemonic).
  Status setupBootstrap();
  Result<custody::BootstrapData> loadBootstrap();
  Status saveBootstrap(const custody::BootstrapData& data);
  std::string getBootstrapPath() const;
  custody::Manager getShamirManager() const;
  Status setupShamir(custody::BootstrapData& data);
  Status setupTPM(custody::BootstrapData& data);

  // Credentials.
  Status deriveMnemonic();
  Result<std::string> deriveUsernameFromIndex();
  Status deriveKnockWords();
  Status derivePepper();
  std::string getKnockHash(std::string_view word);
  struct SessionKeys {
    SecretBytes clientToServer;
    SecretBytes serverToClient;
  };
  // Returns the keys started by startSessionKeyDerivation when there are
  // any (waiting for them if needed), else derives them now.
  Result<SessionKeys> deriveSessionKeys();
  // Derives the session keys on a worker thread, so that the work overlaps
  // the knock and the connect. The worker draws no progress line.
  void startSessionKeyDerivation();
  // Waits for a started derivation and drops (wipes) its keys.
  void discardSessionKeyDerivation();

  // Enrolment: the credentials of this server and user written to a new
  // file (mode 0600, never over an existing one) that a server can admit
  // this user with, without holding the mnemonic.
  Status writeEnrolment(const std::string& path);

  // Channel.
  // The knock and the connection, reporting their steps to `out`.
  Status performPortKnock(std::FILE* out = stdout);
  Status connectSSH(int attempts = channel::kConnectAttempts, std::FILE* out = stdout);
  Result<int> handleSSHSession();
  // The handshake of the connection just made; `resuming` names the session
  // to resume.
  Result<channel::HandshakeResult> runHandshake(std::FILE* out, bool resuming);
  // One attempt to get the session back over a new connection: knock,
  // connect, handshake; the new link and the proof for it.
  Result<ResumeLink> reconnectOnce();
  // With an agreement (the server offered connection keys and the client
  // answered), the session is keyed for this connection alone.
  Status createEncryptedConnection(const channel::ConnKeyAgreement* connKey = nullptr);
  // Notes in the bootstrap file, once, that this server completed a login
  // over forward-secret keys; later connections then refuse a downgrade.
  Status recordFreshKeys(int version);
  std::string getProtocolMode() const;
  // With -debug, one diagnostic line on standard error (never a secret);
  // `raw`: the terminal is in raw mode, the line ends in CR LF.
  void debugLine(const std::string& text, bool raw = false) const;

  // Interactive session. With session control the stream carries frames,
  // and the result is the remote shell's status (or 255 for a lost link);
  // without it, 0.
  Result<int> startInteractiveSession(channel::EncryptedSession& session, bool control);
  std::string getPrompt() const;

  // Fields, as the operations above share them.
  std::unique_ptr<channel::Conn> conn;
  std::unique_ptr<channel::LineReader> reader;
  std::unique_ptr<channel::EncryptedSession> session;
  // What this connection agreed beyond the base protocol (connection-key
  // version, features); set by the handshake.
  channel::ConnectionExtensions extensions;
  // The session's resume ticket (from its first connection), and what the
  // latest exchange would give for one with the transcript hash it had.
  std::optional<channel::ResumeTicket> resumeTicket;
  std::optional<channel::ResumeTicket> freshTicket;
  crypto::Sha256Digest lastTh{};
  // Damaged packets counted by the encrypted sessions a reconnection replaced.
  uint64_t damagedOnEarlierConnections = 0;
  ClientConfig config;
  SecretString masterSecret;
  SecretString passphrase;
  int64_t serverIndex = 0;
  int64_t userIndex = 0;
  std::string username;
  SecretString mnemonic;
  std::vector<SecretString> mnemonicWords;
  std::optional<SecretBytes> pepperBytes;
  std::vector<SecretString> knockWords;
  custody::BootstrapData bootstrapData;
  std::string configDir;
  bool tpmAvailable = false;
  // The mnemonic came from an earlier run's custody (the bootstrap file, the
  // shares or the TPM), not from a secret typed now.
  bool mnemonicFromCustody = false;
  // This run's knock was accepted: the knock words, and so the mnemonic,
  // are the ones the servers hold.
  bool knockVerified = false;
  // The shell server's authentication reply opened under this run's keys
  // (whatever it said): the session keys, and so the mnemonic, are right.
  bool authReplyOpened = false;
  std::unique_ptr<custody::TpmDevice> tpmDevice;
  // Last, so that it is joined before any other field goes away.
  std::future<Result<SessionKeys>> pendingSessionKeys;
  // With resuming on, the session keys are kept (in wiping containers) for
  // the reconnections, which then need no second derivation.
  std::optional<SessionKeys> keptSessionKeys;
};

// The shell-server connection as the signal task sees it: published by Run,
// unpublished by the client before the connection is destroyed. Closing it
// and unpublishing it exclude each other, so the signal task never closes a
// connection that is being destroyed.
class ActiveConnection {
 public:
  void publish(channel::Conn* conn);
  // Forgets `conn` if it is the one published; waits for a close in progress.
  void unpublish(const channel::Conn* conn);
  // The session stream over the connection, told first when the signal
  // path ends the session (it sends CLOSE where it can); nullptr forgets it.
  void publishStream(ControlStream* stream);
  // Ends the published stream in order, then closes the published
  // connection, if any.
  void close();
  // Whether close() was called (the signal path ends the session).
  bool closed() const { return m_closed.load(); }

 private:
  std::mutex m_mutex;
  channel::Conn* m_conn = nullptr;
  ControlStream* m_stream = nullptr;
  std::atomic<bool> m_closed{false};
};

// Process-wide values.
extern int stdinFd;                        // descriptor of standard input
extern ActiveConnection activeConnection;  // published once by Run

// The master mnemonic from a master secret and passphrase (256 MiB of
// Argon2id), with the progress indicator on a terminal's standard error.
Result<SecretString> deriveMasterMnemonic(std::string_view masterSecret,
                                          std::string_view passphrase);

}  // namespace murl::client
