// What a session's monitor is given by the process that starts it: the
// served users and settings, the login password it checks and the command
// it starts in the session's terminal. The monitor runs in a fork of the
// listener, so these are the listener's own objects; the monitor takes its
// connection's users from `served` and then empties `served` and
// `derivedUsers` in its copy, so that it holds no other user's credentials.
#pragma once

#include <optional>
#include <string>

#include "pty_shell.h"
#include "served_users.h"
#include "user_table.h"
#include "util/secret.h"

namespace murl::server {

struct MonitorContext {
  ServedUsers& served;
  std::optional<UserTable>& derivedUsers;
  const SecretString& loginPassword;
  const ShellCommand& shellCommand;
  // The command line the shell runs (the settings' Command, as started).
  const std::string& command;
};

}  // namespace murl::server
