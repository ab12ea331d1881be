#include "server_options.h"

#include <algorithm>
#include <optional>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/resume.h"
#include "config_file.h"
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

// `shown` names the setting as the user gave it: "--knock-window" on the
// command line, "KnockWindow" in the configuration file.
Result<int64_t> parseRanged(std::string_view shown, std::string_view value, int64_t lo,
                            int64_t hi) {
  const auto v = parseDecimal(value);
  if (!v || *v < lo || *v > hi) {
    return errorf("invalid value %.*s for %.*s: expected an integer from %lld to %lld",
                  static_cast<int>(value.size()), value.data(), static_cast<int>(shown.size()),
                  shown.data(), static_cast<long long>(lo), static_cast<long long>(hi));
  }
  return *v;
}

bool isVariableName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

using Setter = Status (*)(ServerOptions& o, std::string_view value, std::string_view shown);

// A setter for an integer field within [lo, hi].
template <int64_t ServerOptions::*Field, int64_t Lo, int64_t Hi>
Status setInteger(ServerOptions& o, std::string_view value, std::string_view shown) {
  auto v = parseRanged(shown, value, Lo, Hi);
  if (!v) return v.error();
  o.*Field = *v;
  return {};
}

template <std::chrono::seconds ServerOptions::*Field, int64_t Lo>
Status setSeconds(ServerOptions& o, std::string_view value, std::string_view shown) {
  auto v = parseRanged(shown, value, Lo, 86400);
  if (!v) return v.error();
  o.*Field = std::chrono::seconds(*v);
  return {};
}

Status setUsers(ServerOptions& o, std::string_view value, std::string_view shown) {
  auto v = parseUserList(value);
  if (!v)
    return v.error().wrap(
        format("invalid value for %.*s", static_cast<int>(shown.size()), shown.data()));
  o.users = std::move(*v);
  return {};
}

// "NAME[,NAME...]"; on the command line the option may be given more than once.
Status addPassEnv(ServerOptions& o, std::string_view list, std::string_view shown) {
  size_t pos = 0;
  while (pos <= list.size()) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    const std::string_view name = list.substr(pos, comma - pos);
    if (!isVariableName(name)) {
      return errorf("invalid variable name \"%.*s\" for %.*s", static_cast<int>(name.size()),
                    name.data(), static_cast<int>(shown.size()), shown.data());
    }
    if (name == kLoginPasswordVariable) {
      return errorf("%.*s cannot pass %.*s to the shell", static_cast<int>(shown.size()),
                    shown.data(), static_cast<int>(name.size()), name.data());
    }
    if (std::find(o.passEnv.begin(), o.passEnv.end(), name) == o.passEnv.end()) {
      o.passEnv.emplace_back(name);
    }
    pos = comma + 1;
  }
  return {};
}

Status setShell(ServerOptions& o, std::string_view value, std::string_view shown) {
  if (value.empty() || value.front() != '/') {
    return errorf("%.*s needs an absolute path (a command line goes in --command or Command)",
                  static_cast<int>(shown.size()), shown.data());
  }
  o.shell = std::string(value);
  return {};
}

Status setPadding(ServerOptions& o, std::string_view value, std::string_view shown) {
  if (value == "accept") {
    o.padding = PaddingPolicy::Accept;
  } else if (value == "legacy") {
    o.padding = PaddingPolicy::Legacy;
  } else {
    // Sizes the stream can carry: see kMinPaddingSize / kMaxPaddingSize.
    auto v = parseRanged(shown, value, channel::kMinPaddingSize, channel::kMaxPaddingSize);
    if (!v)
      return v.error().wrap(format("%.*s takes accept, legacy or a size",
                                   static_cast<int>(shown.size()), shown.data()));
    o.padding = PaddingPolicy::Fixed;
    o.fixedPadding = *v;
  }
  return {};
}

Status setReady(ServerOptions& o, std::string_view value, std::string_view shown) {
  if (value == "combined") {
    o.readySeparate = false;
  } else if (value == "separate") {
    o.readySeparate = true;
  } else {
    return errorf("%.*s takes combined or separate", static_cast<int>(shown.size()), shown.data());
  }
  return {};
}

Status setConnKey(ServerOptions& o, std::string_view value, std::string_view shown) {
  if (value == "off") {
    o.connKey = ConnKeyPolicy::Off;
  } else if (value == "offer") {
    o.connKey = ConnKeyPolicy::Offer;
  } else if (value == "require") {
    o.connKey = ConnKeyPolicy::Require;
  } else if (value == "require-v2") {
    o.connKey = ConnKeyPolicy::RequireV2;
  } else if (value == "require-v3") {
    o.connKey = ConnKeyPolicy::RequireV3;
  } else {
    return errorf("%.*s takes off, offer, require, require-v2 or require-v3",
                  static_cast<int>(shown.size()), shown.data());
  }
  return {};
}

// "yes" or "no", the values of every switch in the file.
std::optional<bool> parseYesNo(std::string_view value) {
  if (value == "yes") return true;
  if (value == "no") return false;
  return std::nullopt;
}

template <bool ServerOptions::*Field>
Status setYesNo(ServerOptions& o, std::string_view value, std::string_view shown) {
  const auto v = parseYesNo(value);
  if (!v) return errorf("%.*s takes yes or no", static_cast<int>(shown.size()), shown.data());
  o.*Field = *v;
  return {};
}

// Unset means "as the server's account suggests"; once given it is fixed.
Status setUsePam(ServerOptions& o, std::string_view value, std::string_view shown) {
  const auto v = parseYesNo(value);
  if (!v) return errorf("%.*s takes yes or no", static_cast<int>(shown.size()), shown.data());
  o.usePam = *v;
  return {};
}

// A POSIX portable user name as useradd accepts it: [a-z_][a-z0-9_.-]*,
// optionally ending in "$" (machine accounts), at most 32 bytes.
bool isAccountName(std::string_view name) {
  if (name.empty() || name.size() > kMaxAccountNameLength) return false;
  if (name.back() == '$') name.remove_suffix(1);
  const auto lowerOrUnderscore = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !lowerOrUnderscore(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return lowerOrUnderscore(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// "User N account" or "User N-M account" in the file; "--user=N:account" or
// "--user=N-M:account" on the command line. Each one adds a mapping.
Status addUser(ServerOptions& o, std::string_view value, std::string_view shown) {
  const bool commandLine = shown.starts_with("--");
  const int shownLength = static_cast<int>(shown.size());
  const size_t split = commandLine ? value.find(':') : value.find_first_of(" \t");
  if (split == std::string_view::npos && commandLine) {
    return errorf("%.*s takes INDEX:ACCOUNT or FIRST-LAST:ACCOUNT", shownLength, shown.data());
  }
  if (split == std::string_view::npos) {
    return errorf("%.*s takes an index or a range FIRST-LAST, then an account", shownLength,
                  shown.data());
  }
  const std::string_view range = value.substr(0, split);
  std::string_view account = value.substr(split + 1);
  if (!commandLine) {
    while (!account.empty() && (account.front() == ' ' || account.front() == '\t')) {
      account.remove_prefix(1);
    }
  }
  const size_t dash = range.find('-');
  const auto first = parseDecimal(range.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : parseDecimal(range.substr(dash + 1));
  if (!first || !last || *first < 1 || *last > 999 || *first > *last) {
    return errorf(
        "invalid user index or range %s for %.*s: expected an index from 1 to 999 or a "
        "range FIRST-LAST of them",
        text::quote(range).c_str(), shownLength, shown.data());
  }
  if (!isAccountName(account)) {
    return errorf(
        "invalid account name %s for %.*s: expected a user name of lower-case letters, "
        "digits, \"_\", \".\" and \"-\", not starting with a digit, \".\" or \"-\", at "
        "most %zu characters",
        text::quote(account).c_str(), shownLength, shown.data(), kMaxAccountNameLength);
  }
  o.accounts.push_back({*first, *last, std::string(account), {}});
  return {};
}

// The account the sandboxed children switch to: a user name as "User" takes.
Status setPrivsepUser(ServerOptions& o, std::string_view value, std::string_view shown) {
  if (!isAccountName(value)) {
    return errorf(
        "invalid account name %s for %.*s: expected a user name of lower-case letters, "
        "digits, \"_\", \".\" and \"-\", not starting with a digit, \".\" or \"-\", at "
        "most %zu characters",
        text::quote(value).c_str(), static_cast<int>(shown.size()), shown.data(),
        kMaxAccountNameLength);
  }
  o.privsepUser = std::string(value);
  return {};
}

// How a setting is written.
enum class Form {
  Text,    // "--name=VALUE" / "Keyword VALUE": a non-empty string into `text`
  Value,   // "--name=VALUE" / "Keyword VALUE": checked and stored by `set`
  Switch,  // "--name" / "Keyword yes|no": the flag sets `flag` to `whenGiven`
};

struct Setting {
  std::string_view option;   // without the leading "--"
  std::string_view keyword;  // in the configuration file; empty: command line only
  Form form;
  std::string ServerOptions::*text = nullptr;
  Setter set = nullptr;
  bool ServerOptions::*flag = nullptr;
  bool whenGiven = true;
  // May be given more than once, each time adding to the list.
  bool repeatable = false;
};

constexpr Setting textSetting(std::string_view option, std::string_view keyword,
                              std::string ServerOptions::*field) {
  return {option, keyword, Form::Text, field};
}
constexpr Setting valueSetting(std::string_view option, std::string_view keyword, Setter set) {
  return {option, keyword, Form::Value, nullptr, set};
}
constexpr Setting listSetting(std::string_view option, std::string_view keyword, Setter set) {
  return {option, keyword, Form::Value, nullptr, set, nullptr, true, true};
}
constexpr Setting switchSetting(std::string_view option, std::string_view keyword,
                                bool ServerOptions::*field, bool whenGiven = true) {
  return {option, keyword, Form::Switch, nullptr, nullptr, field, whenGiven};
}

// Every setting of the command line and the file: a new one is one entry.
const Setting kSettings[] = {
    valueSetting("server-idx", "ServerIndex",
                 setInteger<&ServerOptions::serverIndex, 1000, 9999999>),
    valueSetting("users", "Users", setUsers),
    textSetting("knock-listen", "KnockListen", &ServerOptions::knockListen),
    textSetting("shell-listen", "ShellListen", &ServerOptions::shellListen),
    textSetting("enrolment-dir", "EnrolmentDir", &ServerOptions::enrolmentDir),
    textSetting("secret-file", "SecretFile", &ServerOptions::secretFile),
    textSetting("passphrase-file", "PassphraseFile", &ServerOptions::passphraseFile),
    textSetting("mnemonic-file", "MnemonicFile", &ServerOptions::mnemonicFile),
    switchSetting("prompt-mnemonic", "", &ServerOptions::promptMnemonic),
    textSetting("login-password-file", "LoginPasswordFile", &ServerOptions::loginPasswordFile),
    listSetting("user", "User", addUser),
    valueSetting("use-pam", "UsePAM", setUsePam),
    valueSetting("permit-root-login", "PermitRootLogin", setYesNo<&ServerOptions::permitRootLogin>),
    valueSetting("privsep-user", "PrivsepUser", setPrivsepUser),
    switchSetting("stop-sessions", "StopSessions", &ServerOptions::stopSessions),
    switchSetting("no-knock", "NoKnock", &ServerOptions::noKnock),
    valueSetting("knock-window", "KnockWindow", setSeconds<&ServerOptions::knockWindow, 1>),
    valueSetting("handshake-timeout", "HandshakeTimeout",
                 setSeconds<&ServerOptions::handshakeTimeout, 1>),
    valueSetting("max-sessions", "MaxSessions", setInteger<&ServerOptions::maxSessions, 1, 4096>),
    valueSetting("max-sessions-per-address", "MaxSessionsPerAddress",
                 setInteger<&ServerOptions::maxSessionsPerAddress, 1, 4096>),
    valueSetting("max-knocks-per-address", "MaxKnocksPerAddress",
                 setInteger<&ServerOptions::maxKnocksPerAddress, 1, 4096>),
    valueSetting("shell", "Shell", setShell),
    textSetting("command", "Command", &ServerOptions::command),
    valueSetting("pass-env", "PassEnv", addPassEnv),
    valueSetting("padding", "Padding", setPadding),
    valueSetting("ready", "Ready", setReady),
    valueSetting("connkey", "ConnKey", setConnKey),
    switchSetting("no-ctrl", "Ctrl", &ServerOptions::offerControl, false),
    switchSetting("no-pq", "PostQuantum", &ServerOptions::offerPq, false),
    valueSetting("resume-buffer", "ResumeBuffer",
                 setInteger<&ServerOptions::resumeBuffer, 1024, int64_t{1} << 30>),
    // 0: sessions end with their connection; "resume" is not offered.
    valueSetting("detach-timeout", "DetachTimeout", setSeconds<&ServerOptions::detachTimeout, 0>),
    textSetting("config", "", &ServerOptions::configFile),
    switchSetting("check-config", "", &ServerOptions::checkConfig),
    switchSetting("help", "", &ServerOptions::help),
};

const Setting* findOption(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.option == name) return &s;
  }
  return nullptr;
}

bool sameKeyword(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

const Setting* findKeyword(std::string_view keyword) {
  for (const Setting& s : kSettings) {
    if (!s.keyword.empty() && sameKeyword(s.keyword, keyword)) return &s;
  }
  return nullptr;
}

// Stores a value given on the command line ("--name=value") or in the file
// ("Keyword value"), checked by the same code either way.
Status apply(ServerOptions& o, const Setting& s, std::string_view v, std::string_view shown) {
  switch (s.form) {
    case Form::Text:
      if (v.empty()) {
        return errorf("%.*s needs a value", static_cast<int>(shown.size()), shown.data());
      }
      o.*s.text = std::string(v);
      return {};
    case Form::Value:
      return s.set(o, v, shown);
    case Form::Switch:
      // The keyword says what the flag field means: "NoKnock yes" sets
      // noKnock, "Ctrl yes" sets offerControl.
      if (v == "yes" || v == "no") {
        o.*s.flag = v == "yes";
      } else {
        return errorf("%.*s takes yes or no", static_cast<int>(shown.size()), shown.data());
      }
      return {};
  }
  return {};
}

struct CommandLineSetting {
  const Setting* setting;
  std::string_view value;  // for switches: empty
};

Result<std::vector<CommandLineSetting>> scanCommandLine(std::span<const std::string_view> args) {
  std::vector<CommandLineSetting> out;
  for (const std::string_view arg : args) {
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      return errorf("unexpected argument \"%.*s\"", static_cast<int>(arg.size()), arg.data());
    }
    const std::string_view body = arg.substr(2);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const Setting* s = findOption(name);
    if (eq == std::string_view::npos) {
      if (s == nullptr || s->form != Form::Switch) {
        return errorf("option --%.*s needs a value (--%.*s=VALUE) or is unknown",
                      static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                      name.data());
      }
      out.push_back({s, {}});
      continue;
    }
    if (s == nullptr || s->form == Form::Switch) {
      return errorf("unknown option: --%.*s", static_cast<int>(name.size()), name.data());
    }
    out.push_back({s, body.substr(eq + 1)});
  }
  return out;
}

// The settings of the configuration file, each problem named "FILE:LINE: ".
void applyConfigFile(ParsedOptions& p, const std::string& path, std::string_view text) {
  std::vector<const Setting*> seen;
  for (const ConfigLine& line : splitConfigLines(text)) {
    const std::string where = format("%s:%d", path.c_str(), line.number);
    const auto problem = [&](const std::string& what) {
      p.problems.push_back(Error(where + ": " + what));
    };
    if (!line.problem.empty()) {
      problem(line.problem);
      continue;
    }
    const Setting* s = findKeyword(line.keyword);
    if (s == nullptr) {
      problem("unknown keyword " + text::quote(line.keyword));
      continue;
    }
    if (!s->repeatable && std::find(seen.begin(), seen.end(), s) != seen.end()) {
      problem(format("keyword %.*s given twice", static_cast<int>(s->keyword.size()),
                     s->keyword.data()));
      continue;
    }
    seen.push_back(s);
    if (line.value.empty()) {
      problem(
          format("missing value for %.*s", static_cast<int>(s->keyword.size()), s->keyword.data()));
      continue;
    }
    if (Status st = apply(p.options, *s, line.value, s->keyword); !st) {
      problem(st.error().message());
      continue;
    }
    if (s->option == "user") {
      // Each mapping keeps its own line, for the checks that name it.
      p.options.accounts.back().origin = where;
      continue;
    }
    p.origins[std::string(s->option)] = where;
  }
}

// Checks of the settings taken together.
Status checkCombination(const ServerOptions& o) {
  if (o.serverIndex == 0) {
    return errorf("--server-idx is required (ServerIndex in the configuration file)");
  }
  if (o.connKey == ConnKeyPolicy::RequireV3 && !o.offerPq) {
    return errorf("--connkey=require-v3 needs the post-quantum keys that --no-pq turns off");
  }
  if (!o.enrolmentDir.empty()) {
    if (!o.secretFile.empty() || !o.passphraseFile.empty() || !o.mnemonicFile.empty() ||
        o.promptMnemonic) {
      return errorf(
          "--enrolment-dir takes the place of a master secret or mnemonic: give none of "
          "--secret-file, --passphrase-file, --mnemonic-file and --prompt-mnemonic with it");
    }
  } else if (o.users.empty()) {
    return errorf(
        "--users is required unless --enrolment-dir is given (Users and EnrolmentDir in the "
        "configuration file)");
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
  return {};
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

namespace {

bool givenOnCommandLine(const std::vector<CommandLineSetting>& given, std::string_view option) {
  return std::any_of(given.begin(), given.end(),
                     [&](const CommandLineSetting& g) { return g.setting->option == option; });
}

// The file first, so that the command line overrides it. Without a file
// named, a command line that names no server index expects the default
// file to hold the settings. False: a file was named and could not be read.
bool readFileSettings(ParsedOptions& p, const std::vector<CommandLineSetting>& given,
                      std::string_view defaultConfigFile) {
  std::string path;
  for (const CommandLineSetting& g : given) {
    if (g.setting->option == "config") path = std::string(g.value);
  }
  const bool defaultFile = path.empty() && !givenOnCommandLine(given, "server-idx");
  if (defaultFile) path = std::string(defaultConfigFile);
  if (path.empty()) return true;
  auto content = readConfigFile(path);
  if (content) applyConfigFile(p, path, *content);
  p.options.configFile = path;
  if (!content) {
    p.problems.push_back(
        content.error().wrap(defaultFile ? "without --config or --server-idx the settings come "
                                           "from the default configuration file"
                                         : "cannot read the configuration"));
  }
  return content.ok();
}

void applyCommandLine(ParsedOptions& p, const std::vector<CommandLineSetting>& given) {
  // --pass-env and --user add with each use; the first one replaces the
  // file's list.
  bool passEnvReplaced = false;
  bool accountsReplaced = false;
  for (const CommandLineSetting& g : given) {
    const Setting& s = *g.setting;
    if (s.option == "pass-env" && !passEnvReplaced) {
      p.options.passEnv.clear();
      passEnvReplaced = true;
    }
    if (s.option == "user" && !accountsReplaced) {
      p.options.accounts.clear();
      accountsReplaced = true;
    }
    if (s.form == Form::Switch) {
      p.options.*s.flag = s.whenGiven;
    } else if (Status st = apply(p.options, s, g.value, "--" + std::string(s.option)); !st) {
      p.problems.push_back(st.error());
    }
    p.origins.erase(std::string(s.option));
  }
}

}  // namespace

ParsedOptions collectServerOptions(std::span<const std::string_view> args,
                                   std::string_view defaultConfigFile) {
  ParsedOptions p;
  auto given = scanCommandLine(args);
  if (!given) {
    p.problems.push_back(given.error());
    return p;
  }
  if (givenOnCommandLine(*given, "help")) {
    p.options.help = true;
    return p;
  }
  const bool fileRead = readFileSettings(p, *given, defaultConfigFile);
  applyCommandLine(p, *given);

  ServerOptions& o = p.options;
  if (o.help) return p;
  // Session control is offered unless told otherwise, and never with a
  // fixed padding size too small for its frames.
  if (o.offerControl &&
      !(o.padding == PaddingPolicy::Fixed && o.fixedPadding < channel::kMinControlPadding)) {
    o.offeredFeatures.emplace_back(channel::kControlFeature);
    if (o.detachTimeout.count() > 0) o.offeredFeatures.emplace_back(channel::kResumeFeature);
  }
  // A file that could not be read leaves nothing to check together.
  if (fileRead) {
    if (Status s = checkCombination(o); !s) p.problems.push_back(s.error());
  }
  return p;
}

Result<ServerOptions> parseServerOptions(std::span<const std::string_view> args,
                                         std::string_view defaultConfigFile) {
  ParsedOptions p = collectServerOptions(args, defaultConfigFile);
  if (!p.problems.empty()) return p.problems.front();
  return std::move(p.options);
}

std::vector<std::string_view> configKeywords() {
  std::vector<std::string_view> out;
  for (const Setting& s : kSettings) {
    if (!s.keyword.empty()) out.push_back(s.keyword);
  }
  return out;
}

const AccountMapping* accountFor(const ServerOptions& o, int64_t userIndex) {
  for (const AccountMapping& m : o.accounts) {
    if (userIndex >= m.first && userIndex <= m.last) return &m;
  }
  return nullptr;
}

std::string mappingOrigin(const AccountMapping& m) {
  if (!m.origin.empty()) return m.origin;
  std::string range = std::to_string(m.first);
  if (m.last != m.first) range += "-" + std::to_string(m.last);
  return "--user=" + range + ":" + m.account;
}

bool accountsRequired(const ServerOptions& o, bool runningAsRoot) {
  return runningAsRoot || !o.accounts.empty();
}

namespace {

using Same = bool (*)(const ServerOptions&, const ServerOptions&);
struct Fixed {
  std::string_view option;
  Same same;
};
// The settings only a restart changes: everything a listener, the knock
// gate, the shell command, a session's handshake, the credential source or
// the sandboxed children were set up with.
const Fixed kFixed[] = {
    {"server-idx", [](auto& a, auto& b) { return a.serverIndex == b.serverIndex; }},
    {"knock-listen", [](auto& a, auto& b) { return a.knockListen == b.knockListen; }},
    {"shell-listen", [](auto& a, auto& b) { return a.shellListen == b.shellListen; }},
    {"secret-file", [](auto& a, auto& b) { return a.secretFile == b.secretFile; }},
    {"passphrase-file", [](auto& a, auto& b) { return a.passphraseFile == b.passphraseFile; }},
    {"mnemonic-file", [](auto& a, auto& b) { return a.mnemonicFile == b.mnemonicFile; }},
    {"prompt-mnemonic", [](auto& a, auto& b) { return a.promptMnemonic == b.promptMnemonic; }},
    {"login-password-file",
     [](auto& a, auto& b) { return a.loginPasswordFile == b.loginPasswordFile; }},
    {"no-knock", [](auto& a, auto& b) { return a.noKnock == b.noKnock; }},
    {"knock-window", [](auto& a, auto& b) { return a.knockWindow == b.knockWindow; }},
    {"handshake-timeout",
     [](auto& a, auto& b) { return a.handshakeTimeout == b.handshakeTimeout; }},
    {"shell", [](auto& a, auto& b) { return a.shell == b.shell; }},
    {"command", [](auto& a, auto& b) { return a.command == b.command; }},
    {"pass-env", [](auto& a, auto& b) { return a.passEnv == b.passEnv; }},
    {"padding",
     [](auto& a, auto& b) { return a.padding == b.padding && a.fixedPadding == b.fixedPadding; }},
    {"ready", [](auto& a, auto& b) { return a.readySeparate == b.readySeparate; }},
    {"connkey", [](auto& a, auto& b) { return a.connKey == b.connKey; }},
    {"no-ctrl", [](auto& a, auto& b) { return a.offerControl == b.offerControl; }},
    {"no-pq", [](auto& a, auto& b) { return a.offerPq == b.offerPq; }},
    {"resume-buffer", [](auto& a, auto& b) { return a.resumeBuffer == b.resumeBuffer; }},
    {"detach-timeout", [](auto& a, auto& b) { return a.detachTimeout == b.detachTimeout; }},
    {"privsep-user", [](auto& a, auto& b) { return a.privsepUser == b.privsepUser; }},
};

}  // namespace

ServerOptions reloadedOptions(const ServerOptions& running, const ServerOptions& reread,
                              std::vector<std::string>& restartOnly) {
  const auto note = [&](std::string_view option) {
    const Setting* s = findOption(option);
    restartOnly.emplace_back(s != nullptr && !s->keyword.empty() ? s->keyword : option);
  };
  for (const Fixed& f : kFixed) {
    if (!f.same(running, reread)) note(f.option);
  }

  ServerOptions next = running;
  const bool enrolled = !running.enrolmentDir.empty() && !reread.enrolmentDir.empty();
  if (enrolled) {
    next.enrolmentDir = reread.enrolmentDir;
    next.users = reread.users;
  } else {
    if (running.enrolmentDir != reread.enrolmentDir) note("enrolment-dir");
    if (running.users != reread.users) note("users");
  }
  next.accounts = reread.accounts;
  next.usePam = reread.usePam;
  next.permitRootLogin = reread.permitRootLogin;
  next.maxSessions = reread.maxSessions;
  next.maxSessionsPerAddress = reread.maxSessionsPerAddress;
  next.maxKnocksPerAddress = reread.maxKnocksPerAddress;
  // Read when the listener stops, so the latest word counts.
  next.stopSessions = reread.stopSessions;
  return next;
}

std::string usageText() {
  return R"(Usage: murl-server --server-idx=N --enrolment-dir=DIR [--users=LIST] [options]
       murl-server [--config=FILE] [options]
       murl-server --server-idx=N --users=LIST [secret options]   (demonstrations, tests)

Reference knock server and shell server for murl clients, in one process.
The login password is read from the login password file, by default
$CREDENTIALS_DIRECTORY/login-password when that variable is set, else taken
from the environment variable MURL_LOGIN_PASSWORD. The users' credentials
come from enrolment files that the users wrote with "murl -enrol FILE": the
server then holds nothing that opens any other server or user. For
demonstrations and tests they can instead be derived from the master secret
or mnemonic, read from a file (mode 0600) or typed at a prompt; such a server
holds every user's credentials on every server. Credentials are never taken
from the command line.

Every option but --config, --check-config, --prompt-mnemonic and --help can
be set in the configuration file instead (murl-server.conf(5)); the command
line overrides it. Without --config or --server-idx the settings are read
from /etc/murl-server/murl-server.conf.

Options:
  --config=FILE           read the settings from FILE
  --check-config          check the settings and the files they name, report
                          every problem and warning found and exit (0 without
                          problems: "configuration OK")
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
  --login-password-file=PATH
                          file holding the login password (mode 0600)
  --user=INDEX:ACCOUNT, --user=FIRST-LAST:ACCOUNT
                          run the sessions of these user indices as this local
                          account (repeatable; the first one naming an index
                          wins). When the server runs as root or any is given,
                          a user index without one is not served
  --use-pam=yes|no        PAM account and session management for each session
                          (default: yes when the server runs as root)
  --permit-root-login=yes|no
                          let a user index map to an account with uid 0 (default no)
  --privsep-user=NAME     unprivileged account that the processes parsing client
                          bytes switch to when the server runs as root (default
                          _murl; it must exist)
  --stop-sessions         when the server stops, end every session it started
                          (by default running sessions outlive a restart)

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
  --connkey=off|offer|require|require-v2|require-v3
                          connection keys: offer versions 1, 2 and 3 and refuse clients
                          that take none (require, the default), offer them and let
                          such clients in (offer), require forward-secret keys, version
                          2 or 3 (require-v2), require post-quantum version 3 alone
                          (require-v3), or offer none (off)
  --no-pq                 do not offer post-quantum connection keys (version 3:
                          X25519 + ML-KEM-768, or ML-KEM-768 alone)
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
