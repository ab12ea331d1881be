// Settings of murl-server: GNU-style long options ("--name=value",
// "--flag") and a configuration file of "Keyword value" lines, read through
// one table so that a value is checked the same way whichever way it comes.
// Secrets never come from either; they only name the files that hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_policy.h"
#include "util/error.h"

namespace murl::server {

// Without a login password file, the login password comes from the
// environment under this name.
inline constexpr std::string_view kLoginPasswordVariable = "MURL_LOGIN_PASSWORD";
// Under systemd's LoadCredential the password is this file in the
// directory named by $CREDENTIALS_DIRECTORY.
inline constexpr std::string_view kCredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";
inline constexpr std::string_view kLoginPasswordCredential = "login-password";

// Read when the command line names neither a configuration file nor a
// server index.
inline constexpr std::string_view kDefaultConfigFile = "/etc/murl-server/murl-server.conf";

// The unprivileged account that each connection's network child runs as
// when the server is root ("PrivsepUser").
inline constexpr std::string_view kDefaultPrivsepUser = "_murl";
// The empty directory those processes are shut in when the server is root.
inline constexpr std::string_view kPrivsepDirectory = "/run/murl-server/empty";

// Knock connections open at once, each in a process of its own. Knock
// exchanges are short; this only stops a flood from using up processes.
inline constexpr int64_t kMaxKnockConnections = 64;

// The longest local account name a "User" line may give.
inline constexpr size_t kMaxAccountNameLength = 32;

// One "User" line: the indices first..last run as `account`.
struct AccountMapping {
  int64_t first = 0;
  int64_t last = 0;
  std::string account;
  std::string origin;  // "FILE:LINE", or empty from the command line
};

struct ServerOptions {
  std::string knockListen = "127.0.0.1:2020";
  std::string shellListen = "127.0.0.1:2222";
  int64_t serverIndex = 0;
  // Sorted, without duplicates; empty with an enrolment directory: every
  // enrolled user.
  std::vector<int64_t> users;

  // Where the credentials come from: a directory of enrolment files written
  // by the clients (no master secret on the server), or, for demonstrations
  // and tests, a master secret (file or prompt) with an optional passphrase
  // file, or a mnemonic (file or prompt).
  std::string enrolmentDir;
  std::string secretFile;
  std::string passphraseFile;
  std::string mnemonicFile;
  bool promptMnemonic = false;
  // Empty: $CREDENTIALS_DIRECTORY/login-password, else $MURL_LOGIN_PASSWORD.
  std::string loginPasswordFile;

  bool noKnock = false;
  std::chrono::seconds knockWindow{30};
  std::chrono::seconds handshakeTimeout{10};
  int64_t maxSessions = 32;
  // Per client address, so that one address cannot take every slot: a
  // quarter of the shell slots and an eighth of the 64 knock slots.
  int64_t maxSessionsPerAddress = 8;
  int64_t maxKnocksPerAddress = 8;

  // The program run in each session's terminal: an absolute path, or a
  // command line for /bin/sh -c. Both empty: $SHELL, else /bin/sh.
  std::string shell;
  std::string command;
  // Environment variables the shell gets from the server besides the fixed
  // allow-list (HOME, USER, LOGNAME, SHELL, PATH, TERM, LANG, LC_*).
  std::vector<std::string> passEnv;

  PaddingPolicy padding = PaddingPolicy::Accept;
  int64_t fixedPadding = 0;
  // Send "READY_FOR_SHELL" as a record of its own after the negotiation reply.
  bool readySeparate = false;
  ConnKeyPolicy connKey = ConnKeyPolicy::Require;
  // Session control (and with it resuming) is offered unless turned off.
  bool offerControl = true;
  // Version 3 (post-quantum connection keys) is offered unless turned off.
  bool offerPq = true;
  // The feature names offered with connection keys version 2, in the order
  // they are offered (each option that enables a feature adds its name).
  std::vector<std::string> offeredFeatures;
  // Sessions that outlive a lost connection ("resume", offered with "ctrl"):
  // the shell output kept for a detached session, and how long it waits.
  int64_t resumeBuffer = 4 * 1024 * 1024;
  std::chrono::seconds detachTimeout{600};

  // Which local account each user index's sessions run under ("User
  // <index or range> <account>" lines, in the order given). Without any,
  // a server that does not run as root serves every user under its own
  // account, as a demonstration does.
  std::vector<AccountMapping> accounts;
  // PAM account and session management for each session ("UsePAM"); unset:
  // yes when the server runs as root.
  std::optional<bool> usePam;
  // Whether an index may map to an account with uid 0 ("PermitRootLogin").
  bool permitRootLogin = false;

  // The account the processes that parse client bytes (each connection's
  // network child, each knock child) switch to before reading them, when the
  // server runs as root ("PrivsepUser"). Its children of running sessions
  // keep it, so only a restart changes it.
  std::string privsepUser = std::string(kDefaultPrivsepUser);
  // Whether stopping the listener also ends every session it started
  // ("StopSessions"); by default running sessions outlive a restart.
  bool stopSessions = false;

  std::string configFile;  // the file the settings were read from, if any
  bool checkConfig = false;
  bool help = false;
};

// The settings with every problem found in them, for reporting them all.
struct ParsedOptions {
  ServerOptions options;
  std::vector<Error> problems;
  // Where a setting from the configuration file was read ("FILE:LINE"), by
  // option name; settings from the command line have no entry.
  std::map<std::string, std::string, std::less<>> origins;
};

// Parses the arguments after the program name together with the
// configuration file they name (or `defaultConfigFile` when they name
// neither a file nor a server index). The command line wins over the file.
ParsedOptions collectServerOptions(std::span<const std::string_view> args,
                                   std::string_view defaultConfigFile = kDefaultConfigFile);

// As collectServerOptions, failing with the first problem.
Result<ServerOptions> parseServerOptions(std::span<const std::string_view> args,
                                         std::string_view defaultConfigFile = kDefaultConfigFile);

// "1,2,5-7" -> {1, 2, 5, 6, 7}; every index 1 to 999.
Result<std::vector<int64_t>> parseUserList(std::string_view text);

// The account that user index `userIndex`'s sessions run under: nullptr
// when no "User" line names the index.
const AccountMapping* accountFor(const ServerOptions& o, int64_t userIndex);

// Where a mapping was given: "FILE:LINE", or the option as written on the
// command line ("--user=3-5:alice").
std::string mappingOrigin(const AccountMapping& m);

// Whether a user index needs a "User" line to be served: when the server
// runs as root (sessions must not run as root by default) or when any
// "User" line exists (the mapping then says who is served).
bool accountsRequired(const ServerOptions& o, bool runningAsRoot);

// The settings a running server moves to when it reads its configuration
// again: `reread`'s users and enrolment directory (when both come from
// enrolment files: derived credentials need the master secret again),
// account mappings, PAM and root login settings, connection limits and
// whether stopping ends the sessions, and `running`'s values of everything
// else (the privilege separation account among them), which only a restart
// changes.
// Those that differ are added to `restartOnly` by keyword (by option name
// for settings of the command line only).
ServerOptions reloadedOptions(const ServerOptions& running, const ServerOptions& reread,
                              std::vector<std::string>& restartOnly);

std::string usageText();

// The configuration file's keywords, as the manual page lists them.
std::vector<std::string_view> configKeywords();

}  // namespace murl::server
