#include "login_session.h"

#include <fcntl.h>
#include <grp.h>
#include <security/pam_appl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "event_log.h"

namespace murl::server {
namespace {

constexpr const char* kPamService = "murl-server";

// Nobody is there to answer: a module that asks anything fails, and what
// modules only tell goes to the log.
int converse(int count, const pam_message** messages, pam_response** responses, void*) {
  if (count <= 0) return PAM_CONV_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style != PAM_ERROR_MSG && style != PAM_TEXT_INFO) return PAM_CONV_ERR;
  }
  auto* out =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg != nullptr) logEvent("PAM: %s", messages[i]->msg);
  }
  *responses = out;
  return PAM_SUCCESS;
}

const pam_conv kConversation = {converse, nullptr};

Error pamError(pam_handle* h, const char* what, int status) {
  return errorf("%s: %s", what, pam_strerror(h, status));
}

// The group terminals belong to; the account's own group without one.
gid_t terminalGroup(gid_t fallback) {
  std::vector<char> buf;
  group entry{};
  group* found = nullptr;
  const int rc = lookUpWithRoom(buf, [&](std::vector<char>& b) {
    return ::getgrnam_r("tty", &entry, b.data(), b.size(), &found);
  });
  return rc == 0 && found != nullptr ? found->gr_gid : fallback;
}

// A login's umask when no PAM module sets one.
constexpr mode_t kLoginUmask = 022;

// This process's supplementary groups, sorted, without duplicates.
Result<std::vector<gid_t>> currentGroups() {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return errorf("getgroups: %s", std::strerror(errno));
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int n = ::getgroups(count, groups.data());
  if (n < 0) return errorf("getgroups: %s", std::strerror(errno));
  groups.resize(static_cast<size_t>(n));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

// The server's own group list, taken before a change and put back after.
class ProcessGroups {
 public:
  Status save() {
    auto groups = currentGroups();
    if (!groups) return groups.error();
    m_saved = std::move(*groups);
    m_held = true;
    return {};
  }
  Status restore() {
    if (!m_held) return {};
    m_held = false;
    if (::setgroups(m_saved.size(), m_saved.data()) != 0) {
      return errorf("setgroups (the server's own groups): %s", std::strerror(errno));
    }
    return {};
  }
  // An early return still gives the groups back.
  ~ProcessGroups() { (void)restore(); }

 private:
  std::vector<gid_t> m_saved;
  bool m_held = false;
};

}  // namespace

bool accountsInUse(const ServerOptions& options) {
  return ::geteuid() == 0 && !options.accounts.empty();
}

Result<std::unique_ptr<LoginSession>> LoginSession::admit(const ServerOptions& options,
                                                          int64_t userIndex,
                                                          const std::string& remoteHost) {
  const AccountMapping* mapping = accountFor(options, userIndex);
  if (mapping == nullptr) return errorf("no User line maps this index to an account");
  LoginPolicy policy;
  policy.permitRootLogin = options.permitRootLogin;
  auto account = admitAccount(mapping->account, policy);
  if (!account) return account.error();
  // The server's own account: nothing to change, and no PAM session to open
  // for the server itself; the session runs as a server's without accounts.
  if (account->uid == ::geteuid()) return std::unique_ptr<LoginSession>();
  std::unique_ptr<LoginSession> login(new LoginSession(std::move(*account)));
  if (!options.usePam.value_or(::geteuid() == 0)) return login;

  const int started =
      pam_start(kPamService, login->m_account.name.c_str(), &kConversation, &login->m_pam);
  if (started != PAM_SUCCESS) {
    login->m_pam = nullptr;
    return errorf("pam_start: %s", pam_strerror(nullptr, started));
  }
  if (!remoteHost.empty()) {
    login->m_pamStatus = pam_set_item(login->m_pam, PAM_RHOST, remoteHost.c_str());
    if (login->m_pamStatus != PAM_SUCCESS) {
      return pamError(login->m_pam, "PAM_RHOST", login->m_pamStatus);
    }
  }
  login->m_pamStatus = pam_acct_mgmt(login->m_pam, PAM_SILENT);
  if (login->m_pamStatus != PAM_SUCCESS) {
    return pamError(login->m_pam, "PAM account management", login->m_pamStatus);
  }
  return login;
}

Status LoginSession::openSession(const PseudoTerminal& terminal) {
  auto groups = loginGroups(m_account);
  if (!groups) return groups.error();
  m_groups = std::move(*groups);
  m_umask = kLoginUmask;
  if (m_pam != nullptr) {
    m_pamStatus = pam_set_item(m_pam, PAM_TTY, terminal.slaveName.c_str());
    if (m_pamStatus != PAM_SUCCESS) return pamError(m_pam, "PAM_TTY", m_pamStatus);
    if (Status s = establishCredentials(); !s) return s;
    if (Status s = openPamSession(); !s) return s;
  }
  return takeTerminal(terminal);
}

// The credential modules add to this process's groups (pam_group), so it
// carries the account's while they run, as a login process would; what it
// carries then is the shell's. The server's own come back.
Status LoginSession::establishCredentials() {
  ProcessGroups server;
  if (Status s = server.save(); !s) return s.error();
  if (::setgroups(m_groups.size(), m_groups.data()) != 0) {
    return errorf("setgroups: %s", std::strerror(errno));
  }
  m_pamStatus = pam_setcred(m_pam, PAM_ESTABLISH_CRED);
  if (m_pamStatus == PAM_SUCCESS) m_credentials = true;
  auto granted = currentGroups();
  if (Status s = server.restore(); !s) return s.error();
  if (m_pamStatus != PAM_SUCCESS) return pamError(m_pam, "pam_setcred", m_pamStatus);
  if (!granted) return granted.error();
  m_groups = std::move(*granted);
  return {};
}

Status LoginSession::openPamSession() {
  const std::vector<ResourceLimit> serverLimits = currentResourceLimits();
  // The session modules may set this process's umask (pam_umask): they
  // start from a login's default, and what they leave is the shell's.
  const mode_t serverUmask = ::umask(kLoginUmask);
  m_pamStatus = pam_open_session(m_pam, 0);
  m_umask = ::umask(serverUmask);
  const std::vector<ResourceLimit> sessionLimits = currentResourceLimits();
  // Raising a hard limit again takes CAP_SYS_RESOURCE, which a container
  // may withhold even from root: then the server keeps the lower one.
  for (const ResourceLimit& l : serverLimits) {
    if (::setrlimit(l.resource, &l.value) != 0) {
      logEvent("PAM session of %s: the server's resource limit %d stays lowered: %s",
               m_account.name.c_str(), static_cast<int>(l.resource), std::strerror(errno));
    }
  }
  if (m_pamStatus != PAM_SUCCESS) return pamError(m_pam, "pam_open_session", m_pamStatus);
  m_sessionOpen = true;
  for (const ResourceLimit& after : sessionLimits) {
    const auto same = [&](const ResourceLimit& l) {
      return l.resource == after.resource && l.value.rlim_cur == after.value.rlim_cur &&
             l.value.rlim_max == after.value.rlim_max;
    };
    if (std::none_of(serverLimits.begin(), serverLimits.end(), same)) {
      m_pamLimits.push_back(after);
    }
  }
  return {};
}

// The terminal is the account's, readable by nobody else and writable by
// the tty group (write(1)).
Status LoginSession::takeTerminal(const PseudoTerminal& terminal) {
  struct stat before {};
  if (::fstat(terminal.slave.get(), &before) != 0) {
    return errorf("terminal %s: %s", terminal.slaveName.c_str(), std::strerror(errno));
  }
  UniqueFd hold(::fcntl(terminal.master.get(), F_DUPFD_CLOEXEC, 3));
  if (!hold.valid()) return errorf("terminal: %s", std::strerror(errno));
  m_terminalHold = std::move(hold);
  m_terminalPath = terminal.slaveName;
  m_terminalUid = before.st_uid;
  m_terminalGid = before.st_gid;
  m_terminalMode = before.st_mode & 07777;
  if (::fchown(terminal.slave.get(), m_account.uid, terminalGroup(m_account.gid)) != 0 ||
      ::fchmod(terminal.slave.get(), 0620) != 0) {
    return errorf("terminal %s: %s", terminal.slaveName.c_str(), std::strerror(errno));
  }
  return {};
}

Result<std::unique_ptr<PtyShell>> LoginSession::startShell(PseudoTerminal terminal,
                                                           const LoginShellSettings& settings) {
  if (Status s = openSession(terminal); !s) return s.error();

  LoginEnvironmentParts parts;
  parts.term = settings.term;
  parts.inherited = settings.inherited;
  if (m_pam != nullptr) {
    if (char** list = pam_getenvlist(m_pam)) {
      for (char** e = list; *e != nullptr; ++e) {
        parts.pam.emplace_back(*e);
        std::free(*e);
      }
      std::free(list);
    }
  }
  ShellCommand command;
  command.program = m_account.shell;
  command.argv = loginArgv(m_account, settings.command);
  command.env = loginEnvironment(m_account, parts);
  command.workingDirectory = m_account.home;
  // The limits the shell would have had, with PAM's changes on top.
  command.limits = settings.limits;
  for (const ResourceLimit& l : m_pamLimits) {
    std::erase_if(command.limits,
                  [&](const ResourceLimit& have) { return have.resource == l.resource; });
    command.limits.push_back(l);
  }
  command.runAs = RunAs{m_account.uid, m_account.gid, m_groups};
  command.umask = m_umask;
  return PtyShell::spawnIn(std::move(terminal), command);
}

void LoginSession::restoreTerminal() {
  if (!m_terminalHold.valid()) return;
  if (::chown(m_terminalPath.c_str(), m_terminalUid, m_terminalGid) != 0 ||
      ::chmod(m_terminalPath.c_str(), m_terminalMode) != 0) {
    // A terminal whose last user has gone is removed with it.
    if (errno != ENOENT) {
      logEvent("terminal %s of %s not given back: %s", m_terminalPath.c_str(),
               m_account.name.c_str(), std::strerror(errno));
    }
  }
  m_terminalHold.reset();
}

LoginSession::~LoginSession() {
  restoreTerminal();
  if (m_pam == nullptr) return;
  if (m_sessionOpen) m_pamStatus = pam_close_session(m_pam, PAM_SILENT);
  if (m_credentials) m_pamStatus = pam_setcred(m_pam, PAM_DELETE_CRED | PAM_SILENT);
  pam_end(m_pam, m_pamStatus);
}

}  // namespace murl::server
