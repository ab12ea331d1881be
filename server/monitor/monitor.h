// The session monitor's state for one connection, shared by the files that
// answer its network process: the login (monitor_login.cpp), the resume of
// a detached session (monitor_resume.cpp) and the loop that takes the
// requests (session_monitor.cpp). Internal to the monitor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/connkey.h"
#include "channel/resume.h"
#include "crypto/crypto.h"
#include "event_log.h"
#include "login_session.h"
#include "monitor_context.h"
#include "privsep_ipc.h"
#include "pty_shell.h"
#include "server_options.h"
#include "user_table.h"
#include "util/fd.h"
#include "util/secret.h"

namespace murl::server {

// How long a monitor waits for the monitor of the session a resume names.
inline constexpr auto kClaimWait = std::chrono::seconds(4);

// REFUSED, with the reason for the log.
privsep::Writer refused(std::string_view why);
// The peer's host for PAM, without its port.
std::string remoteHost(const std::string& peer);

class Monitor {
 public:
  explicit Monitor(const MonitorContext& ctx) : m_ctx(ctx) {}
  // However the session ended, its network process goes before its shell
  // and login are undone (by the members' destructors).
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the network process, ahead of any connection, and gives it
  // its settings.
  Status start();
  // The connection from `peer` that users `admitted` (see admittedUsers)
  // may have made: the others' credentials are wiped from this process.
  // False when there is none.
  bool takeCandidates(const std::string& peer, const std::optional<std::vector<int64_t>>& admitted);
  // Waits on `listener` for the connection (HAND_OVER), logging the
  // network process's lines meanwhile.
  Result<privsep::Message> awaitHandOver(int listener);
  // Passes the connection to the started network process and serves it.
  void run(UniqueFd conn);
  // Gives the network process on `requests` its settings, then answers it
  // until it ends or breaks the order; tells it of resumes on `notices`.
  void serve(UniqueFd requests, UniqueFd notices);

 private:
  enum class Stage { Identify, Password, LoggedIn, Running, Over };
  using Clock = std::chrono::steady_clock;

  // The loop (session_monitor.cpp). False from a step: the connection ends.
  void answer();
  std::optional<Clock::time_point> wakeTime(std::optional<Clock::time_point> stopBy,
                                            Clock::time_point loginBy) const;
  bool loggingIn() const { return m_stage == Stage::Identify || m_stage == Stage::Password; }
  bool stop(int stopRead, std::optional<Clock::time_point>& stopBy);
  bool takeRequest();
  // False: the network process broke the order; the connection ends.
  bool handle(privsep::Message& m);
  bool shellRequest(privsep::Message& m);
  Status sendSetup();
  Status sendNonces();
  Status reply(const privsep::Writer& w, int fd = -1);
  void takeRequests(UniqueFd requests);

  // The login (monitor_login.cpp).
  bool identify(std::span<const uint8_t> body);
  bool refuseExchange(const std::string& why);
  std::optional<std::string> exchangeRefusal(const privsep::IdentifyRequest& request) const;
  bool password(std::span<const uint8_t> body);
  bool admitAccount();
  bool startShellFor(std::span<const uint8_t> body);
  Result<std::unique_ptr<PtyShell>> startShell(const TerminalSetup& setup);

  // Resuming (monitor_resume.cpp).
  bool claim(privsep::Message& m);
  Result<UniqueFd> connectToSession();
  void answerClaim();
  void listenForClaims();

  long long userIndex() const { return m_user ? static_cast<long long>(m_user->userIndex) : -1; }
  const char* from() const { return m_peer.c_str(); }

  MonitorContext m_ctx;
  std::string m_peer;
  ServerOptions m_options;  // the settings as this connection was accepted
  UserTable m_candidates;   // the users this connection may belong to, and no other
  Stage m_stage = Stage::Identify;
  UniqueFd m_requests;  // the network process asks, this process answers
  UniqueFd m_notices;   // this process tells the network process of a resume
  pid_t m_child = -1;
  ChildLog m_childLog;  // the network process's log lines
  // The server nonces of this connection's offers, picked here; the first
  // record is opened only under the one of the version it was keyed with.
  privsep::OfferNonces m_nonces{};

  const UserCredentials* m_user = nullptr;
  bool m_usernameOk = false;
  SecretBytes m_clientToServer;
  SecretBytes m_serverToClient;
  std::optional<channel::ResumeId> m_resumeId;  // a resuming connection's session
  crypto::Sha256Digest m_th{};
  std::optional<channel::ResumeTicket> m_ticket;  // a resumable session's
  std::unique_ptr<LoginSession> m_login;
  std::unique_ptr<PtyShell> m_shell;
  UniqueFd m_claims;  // the abstract socket other monitors claim the session on
};

}  // namespace murl::server
