// One login under a local account, for a server that runs as root: the
// account checks and PAM's account management when the client logs in,
// then PAM's credentials and session and the terminal's ownership while
// the shell runs. Everything it set up is undone when the object goes,
// however the session ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accounts.h"
#include "pty_shell.h"
#include "server_options.h"
#include "util/error.h"
#include "util/fd.h"

struct pam_handle;

namespace murl::server {

// Whether sessions run under the local accounts of the "User" lines: when
// the server runs as root and has any. A server without them serves every
// user under its own account.
bool accountsInUse(const ServerOptions& options);

// What a login shell is started with besides its account.
struct LoginShellSettings {
  std::string command;                 // non-empty: "shell -c command"
  std::string term;                    // TERM
  std::vector<std::string> inherited;  // "NAME=value": LANG, LC_* and passed variables
  std::vector<ResourceLimit> limits;
};

class LoginSession {
 public:
  // The account user `userIndex` is mapped to, checked, and (with PAM)
  // accepted by PAM's account management for a login from `remoteHost`.
  // The error says why the login is refused. A null session: the account
  // is the one the server runs as, and the session runs as the server's
  // sessions do without accounts (no PAM, no change of identity).
  static Result<std::unique_ptr<LoginSession>> admit(const ServerOptions& options,
                                                     int64_t userIndex,
                                                     const std::string& remoteHost);
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  const Account& account() const { return m_account; }

  // Opens the session in `terminal` (PAM's credentials and session, the
  // terminal given to the account) and starts the login shell in it.
  Result<std::unique_ptr<PtyShell>> startShell(PseudoTerminal terminal,
                                               const LoginShellSettings& settings);

 private:
  explicit LoginSession(Account account) : m_account(std::move(account)) {}
  Status openSession(const PseudoTerminal& terminal);
  // The steps of openSession: PAM's credentials (with the account's groups),
  // PAM's session (with the limits and umask it sets), the terminal's owner.
  Status establishCredentials();
  Status openPamSession();
  Status takeTerminal(const PseudoTerminal& terminal);
  void restoreTerminal();

  Account m_account;
  pam_handle* m_pam = nullptr;
  int m_pamStatus = 0;  // the last PAM call's, for pam_end
  bool m_credentials = false;
  bool m_sessionOpen = false;
  // The terminal given to the account: its master side held so that the
  // slave cannot pass to another session before its owner is restored.
  UniqueFd m_terminalHold;
  std::string m_terminalPath;
  uid_t m_terminalUid = 0;
  gid_t m_terminalGid = 0;
  mode_t m_terminalMode = 0600;
  // The limits PAM's session modules set (pam_limits): they apply to the
  // calling process, so the server takes its own back and the shell gets
  // these.
  std::vector<ResourceLimit> m_pamLimits;
  // The shell's supplementary groups and umask: the account's groups with
  // what PAM's credential modules added (pam_group), and the umask PAM's
  // session modules set (pam_umask) or a login's default. Both are set on
  // the calling process by the modules, so they are read from it and the
  // server's own are put back.
  std::vector<gid_t> m_groups;
  mode_t m_umask = 022;
};

}  // namespace murl::server
