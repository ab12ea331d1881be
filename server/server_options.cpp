#include "server_options.h"

#include <algorithm>
#include <optional>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/resume.h"
#include "util/text.h"

namespace murl::server {
namespace {

// Unsigned decimal without sign, spaces or trailing bytes.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.front() == '-' || s.front() == '+' || !text::parseDecimal(s, v)) {
    return std::nullopt;
  }
  return v;
}

Result<int64_t> parseRanged(std::string_view name, std::string_view value, int64_t lo, int64_t hi) {
  const auto v = parseDecimal(value);
  if (!v || *v < lo || *v > hi) {
    return errorf("invalid value %.*s for --%.*s: expected an integer from %lld to %lld",
                  static_cast<int>(value.size()), value.data(), static_cast<int>(name.size()),
                  name.data(), static_cast<long long>(lo), static_cast<long long>(hi));
  }
  return *v;
}

bool isVariableName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "NAME[,NAME...]"; the option may be given more than once.
Status addPassEnv(ServerOptions& o, std::string_view list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    const std::string_view name = list.substr(pos, comma - pos);
    if (!isVariableName(name)) {
      return errorf("invalid variable name \"%.*s\" for --pass-env", static_cast<int>(name.size()),
                    name.data());
    }
    if (name == kLoginPasswordVariable) {
      return errorf("--pass-env cannot pass %.*s to the shell", static_cast<int>(name.size()),
                    name.data());
    }
    if (std::find(o.passEnv.begin(), o.passEnv.end(), name) == o.passEnv.end()) {
      o.passEnv.emplace_back(name);
    }
    pos = comma + 1;
  }
  return {};
}

Status setOption(ServerOptions& o, std::string_view name, std::string_view value) {
  auto text = [&](std::string& field) -> Status {
    if (value.empty())
      return errorf("option --%.*s needs a value", static_cast<int>(name.size()), name.data());
    field = std::string(value);
    return {};
  };
  auto seconds = [&](std::chrono::seconds& field) -> Status {
    auto v = parseRanged(name, value, 1, 86400);
    if (!v) return v.error();
    field = std::chrono::seconds(*v);
    return {};
  };

  if (name == "knock-listen") return text(o.knockListen);
  if (name == "shell-listen") return text(o.shellListen);
  if (name == "server-idx") {
    auto v = parseRanged(name, value, 1000, 9999999);
    if (!v) return v.error();
    o.serverIndex = *v;
    return {};
  }
  if (name == "users") {
    auto v = parseUserList(value);
    if (!v) return v.error().wrap("invalid value for --users");
    o.users = std::move(*v);
    return {};
  }
  if (name == "enrolment-dir") return text(o.enrolmentDir);
  if (name == "secret-file") return text(o.secretFile);
  if (name == "passphrase-file") return text(o.passphraseFile);
  if (name == "mnemonic-file") return text(o.mnemonicFile);
  if (name == "knock-window") return seconds(o.knockWindow);
  if (name == "handshake-timeout") return seconds(o.handshakeTimeout);
  if (name == "detach-timeout") {
    // 0: sessions end with their connection; "resume" is not offered.
    auto v = parseRanged(name, value, 0, 86400);
    if (!v) return v.error();
    o.detachTimeout = std::chrono::seconds(*v);
    return {};
  }
  if (name == "resume-buffer") {
    auto v = parseRanged(name, value, 1024, int64_t{1} << 30);
    if (!v) return v.error();
    o.resumeBuffer = *v;
    return {};
  }
  if (name == "max-sessions") {
    auto v = parseRanged(name, value, 1, 4096);
    if (!v) return v.error();
    o.maxSessions = *v;
    return {};
  }
  if (name == "max-sessions-per-address" || name == "max-knocks-per-address") {
    auto v = parseRanged(name, value, 1, 4096);
    if (!v) return v.error();
    (name == "max-sessions-per-address" ? o.maxSessionsPerAddress : o.maxKnocksPerAddress) = *v;
    return {};
  }
  if (name == "pass-env") return addPassEnv(o, value);
  if (name == "shell") {
    if (value.empty() || value.front() != '/') {
      return errorf("--shell needs an absolute path (use --command for a command line)");
    }
    o.shell = std::string(value);
    return {};
  }
  if (name == "command") return text(o.command);
  if (name == "padding") {
    if (value == "accept") {
      o.padding = PaddingPolicy::Accept;
    } else if (value == "legacy") {
      o.padding = PaddingPolicy::Legacy;
    } else {
      // Sizes the stream can carry: see kMinPaddingSize / kMaxPaddingSize.
      auto v = parseRanged(name, value, channel::kMinPaddingSize, channel::kMaxPaddingSize);
      if (!v) return v.error().wrap("--padding takes accept, legacy or a size");
      o.padding = PaddingPolicy::Fixed;
      o.fixedPadding = *v;
    }
    return {};
  }
  if (name == "ready") {
    if (value == "combined") {
      o.readySeparate = false;
    } else if (value == "separate") {
      o.readySeparate = true;
    } else {
      return errorf("--ready takes combined or separate");
    }
    return {};
  }
  if (name == "connkey") {
    if (value == "off") {
      o.connKey = ConnKeyPolicy::Off;
    } else if (value == "offer") {
      o.connKey = ConnKeyPolicy::Offer;
    } else if (value == "require") {
      o.connKey = ConnKeyPolicy::Require;
    } else if (value == "require-v2") {
      o.connKey = ConnKeyPolicy::RequireV2;
    } else {
      return errorf("--connkey takes off, offer, require or require-v2");
    }
    return {};
  }
  return errorf("unknown option: --%.*s", static_cast<int>(name.size()), name.data());
}

}  // namespace

Result<std::vector<int64_t>> parseUserList(std::string_view text) {
  std::vector<int64_t> users;
  if (text.empty()) return errorf("empty user list");
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view item = text.substr(pos, comma - pos);
    const size_t dash = item.find('-');
    const auto lo = parseDecimal(item.substr(0, dash));
    const auto hi = dash == std::string_view::npos ? lo : parseDecimal(item.substr(dash + 1));
    if (!lo || !hi || *lo < 1 || *hi > 999 || *lo > *hi) {
      return errorf("bad user index or range \"%.*s\" (indices are 1 to 999)",
                    static_cast<int>(item.size()), item.data());
    }
    for (int64_t u = *lo; u <= *hi; ++u) users.push_back(u);
    pos = comma + 1;
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  return users;
}

Result<ServerOptions> parseServerOptions(std::span<const std::string_view> args) {
  ServerOptions o;
  bool offerControl = true;
  for (const std::string_view arg : args) {
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      return errorf("unexpected argument \"%.*s\"", static_cast<int>(arg.size()), arg.data());
    }
    const std::string_view body = arg.substr(2);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    if (eq == std::string_view::npos) {
      if (name == "help") {
        o.help = true;
      } else if (name == "no-knock") {
        o.noKnock = true;
      } else if (name == "no-ctrl") {
        offerControl = false;
      } else if (name == "prompt-mnemonic") {
        o.promptMnemonic = true;
      } else {
        return errorf("option --%.*s needs a value (--%.*s=VALUE) or is unknown",
                      static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                      name.data());
      }
      continue;
    }
    if (Status s = setOption(o, name, body.substr(eq + 1)); !s) return s.error();
  }
  if (o.help) return o;
  // Session control is offered unless told otherwise, and never with a
  // fixed padding size too small for its frames.
  if (offerControl &&
      !(o.padding == PaddingPolicy::Fixed && o.fixedPadding < channel::kMinControlPadding)) {
    o.offeredFeatures.emplace_back(channel::kControlFeature);
    if (o.detachTimeout.count() > 0) o.offeredFeatures.emplace_back(channel::kResumeFeature);
  }

  if (o.serverIndex == 0) return errorf("--server-idx is required");
  if (!o.enrolmentDir.empty()) {
    if (!o.secretFile.empty() || !o.passphraseFile.empty() || !o.mnemonicFile.empty() ||
        o.promptMnemonic) {
      return errorf(
          "--enrolment-dir takes the place of a master secret or mnemonic: give none of "
          "--secret-file, --passphrase-file, --mnemonic-file and --prompt-mnemonic with it");
    }
  } else if (o.users.empty()) {
    return errorf("--users is required (unless --enrolment-dir is given)");
  }
  const int sources = (o.secretFile.empty() ? 0 : 1) + (o.mnemonicFile.empty() ? 0 : 1) +
                      (o.promptMnemonic ? 1 : 0);
  if (sources > 1) {
    return errorf("give at most one of --secret-file, --mnemonic-file and --prompt-mnemonic");
  }
  if (!o.passphraseFile.empty() && (!o.mnemonicFile.empty() || o.promptMnemonic)) {
    return errorf("--passphrase-file goes with a master secret, not with a mnemonic");
  }
  if (!o.shell.empty() && !o.command.empty()) return errorf("give --shell or --command, not both");
  return o;
}

std::string usageText() {
  return R"(Usage: murl-server --server-idx=N --enrolment-dir=DIR [--users=LIST] [options]
       murl-server --server-idx=N --users=LIST [secret options]   (demonstrations, tests)

Reference knock server and shell server for murl clients, in one process.
The login password is taken from the environment variable MURL_LOGIN_PASSWORD
(required). The users' credentials come from enrolment files that the users
wrote with "murl -enrol FILE": the server then holds nothing that opens any
other server or user. For demonstrations and tests they can instead be
derived from the master secret or mnemonic, read from a file (mode 0600) or
typed at a prompt; such a server holds every user's credentials on every
server. Credentials are never taken from the command line.

Options:
  --server-idx=N          server index, 1000 to 9999999 (required)
  --enrolment-dir=DIR     directory of enrolment files (*.json, each owned by root or
                          by the server's user, mode 0600, for this server index and
                          one user); files that fail a check are refused with a log
                          line naming them
  --users=LIST            user indices served, e.g. 1,2,10-12 (required without
                          --enrolment-dir; with it, default every enrolled user, and
                          each listed user must be enrolled)
  --knock-listen=ADDR     knock server address (default 127.0.0.1:2020; port 0 picks one)
  --shell-listen=ADDR     shell server address (default 127.0.0.1:2222; port 0 picks one)

Secret options, for demonstrations and tests (not with --enrolment-dir):
  --secret-file=PATH      file holding the master secret
  --passphrase-file=PATH  file holding the passphrase (default: empty, or a
                          prompt when the master secret is prompted for)
  --mnemonic-file=PATH    file holding the master mnemonic instead of a secret
  --prompt-mnemonic       prompt for the mnemonic instead of the master secret
                          (without any of these nor --enrolment-dir the master
                          secret is prompted for)

Other options:
  --no-knock              accept shell connections without a prior knock
                          (no knock server is started)
  --knock-window=SECONDS  how long a knock opens the shell port (default 30)
  --handshake-timeout=SECONDS
                          time allowed for each read of a knock or handshake (default 10)
  --max-sessions=N        concurrent shell connections (default 32)
  --max-sessions-per-address=N
                          concurrent shell connections from one address (default 8)
  --max-knocks-per-address=N
                          concurrent knock connections from one address (default 8;
                          64 in all)
  --shell=PATH            program run in the session's terminal (default $SHELL or /bin/sh)
  --command=CMD           run CMD with /bin/sh -c instead of a shell
  --pass-env=NAME[,NAME...]
                          environment variables passed on to the shell besides
                          HOME, USER, LOGNAME, SHELL, PATH, TERM, LANG and LC_*
  --padding=POLICY        answer to padding requests: accept (default), legacy, or a
                          size from 3 to 65537 that is always granted
  --ready=combined|separate
                          send READY_FOR_SHELL inside the negotiation reply (default)
                          or as a record of its own
  --connkey=off|offer|require|require-v2
                          connection keys: offer versions 1 and 2 and refuse clients
                          that take neither (require, the default), offer them and let
                          such clients in (offer), offer and require forward-secret
                          version 2 alone (require-v2), or offer none (off)
  --no-ctrl               do not offer session control (window size, TERM, exit
                          status, orderly end, keepalive) to clients
  --resume-buffer=BYTES   shell output kept for a session whose connection was lost,
                          oldest dropped beyond it (default 4194304)
  --detach-timeout=SECONDS
                          how long such a session waits to be resumed before its
                          shell is hung up (default 600; 0: sessions end with
                          their connection, resuming is not offered)
  --help                  show this text

The listening addresses are logged on standard error when the server is ready.
)";
}

}  // namespace murl::server
