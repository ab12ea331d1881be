#include "client/options.h"

#include <cstring>
#include <limits>

#include "client/client.h"
#include "util/text.h"

namespace murl::client {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Go's underscoreOK: "_" only between digits, or between a base prefix and
// a digit; never first or last.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Error("parse error");
}

Result<int64_t> parseInt(std::string_view s0) {
  const Error syntax("parse error");
  std::string_view s = s0;
  if (s.empty()) return syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntax;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading zero means octal; "0" alone is zero
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of INT64_MIN
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return syntax;
    }
    if (d >= base) return syntax;
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      n = n * base + d;
    }
  }
  if (underscores && !underscoreOK(s0)) return syntax;
  if (overflow || (!neg && n >= kLimit) || (neg && n > kLimit)) {
    return Error("value out of range");
  }
  if (neg) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

void OptionSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  m_options.push_back({std::move(name), Kind::String, target, std::move(def), std::move(help)});
}

void OptionSet::Secret(std::string name, SecretString* target, std::string help) {
  target->wipe();
  m_options.push_back({std::move(name), Kind::Secret, target, {}, std::move(help)});
}

void OptionSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  m_options.push_back(
      {std::move(name), Kind::Int, target, def == 0 ? "" : std::to_string(def), std::move(help)});
}

void OptionSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  m_options.push_back({std::move(name), Kind::Bool, target, def ? "true" : "", std::move(help)});
}

const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const Option& o : m_options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

Status OptionSet::set(const Option& opt, char* value, size_t length) {
  const std::string_view v(value, length);
  switch (opt.kind) {
    case Kind::String:
      *static_cast<std::string*>(opt.target) = std::string(v);
      return {};
    case Kind::Secret:
      *static_cast<SecretString*>(opt.target) = SecretString(v);
      secureWipe(value, length);
      return {};
    case Kind::Int: {
      auto n = parseInt(v);
      if (!n)
        return errorf("invalid value %s for flag -%s: %s", text::quote(v).c_str(), opt.name.c_str(),
                      n.error().message().c_str());
      *static_cast<int64_t*>(opt.target) = *n;
      return {};
    }
    case Kind::Bool: {
      auto b = parseBool(v);
      if (!b)
        return errorf("invalid boolean value %s for -%s: %s", text::quote(v).c_str(),
                      opt.name.c_str(), b.error().message().c_str());
      *static_cast<bool*>(opt.target) = *b;
      return {};
    }
  }
  return {};
}

Result<OptionSet::Outcome> OptionSet::parse(std::span<char*> args) {
  m_positional.clear();
  size_t i = 0;
  while (i < args.size()) {
    char* arg = args[i];
    const size_t len = std::strlen(arg);
    if (len < 2 || arg[0] != '-') break;  // not an option: "-" alone or a word
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (len == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    char* body = arg + dashes;
    const size_t bodyLen = len - dashes;
    if (bodyLen == 0 || body[0] == '-' || body[0] == '=') {
      return errorf("bad flag syntax: %s", arg);
    }
    ++i;
    size_t nameLen = bodyLen;
    char* value = nullptr;
    for (size_t k = 1; k < bodyLen; ++k) {
      if (body[k] == '=') {
        nameLen = k;
        value = body + k + 1;
        break;
      }
    }
    const std::string name(body, nameLen);
    const Option* opt = find(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") return Outcome::Help;
      return errorf("flag provided but not defined: -%s", name.c_str());
    }
    if (opt->kind == Kind::Bool) {
      if (value != nullptr) {
        if (auto s = set(*opt, value, std::strlen(value)); !s) return s.error();
      } else {
        *static_cast<bool*>(opt->target) = true;
      }
      continue;
    }
    if (value == nullptr) {
      // The next argument is the value, even if it begins with a dash.
      if (i >= args.size()) return errorf("flag needs an argument: -%s", name.c_str());
      value = args[i++];
    }
    if (auto s = set(*opt, value, std::strlen(value)); !s) return s.error();
  }
  for (; i < args.size(); ++i) m_positional.emplace_back(args[i]);
  return Outcome::Parsed;
}

std::string OptionSet::listing() const {
  std::string out = m_usageLine + "\n";
  for (const Option& o : m_options) {
    out += "  -" + o.name;
    switch (o.kind) {
      case Kind::String:
      case Kind::Secret:
        out += " string";
        break;
      case Kind::Int:
        out += " int";
        break;
      case Kind::Bool:
        break;
    }
    out += "\n    \t" + o.help;
    if (!o.def.empty()) {
      out += " (default " + (o.kind == Kind::String ? text::quote(o.def) : o.def) + ")";
    }
    out += "\n";
  }
  return out;
}

void defineClientOptions(OptionSet& set, ClientConfig& config, int64_t* serverIndex,
                         int64_t* userIndex) {
  set.String("server", &config.ServerAddr, "localhost:2020", "Knock server address");
  set.String("ssh", &config.SSHAddr, "localhost:2222", "SSH server address");
  set.String("shell", &config.ShellType, "vesh", "Shell type (bash or vesh) - defaults to vesh");
  set.Int("padding", &config.PaddingSize, 0,
          "Request fixed-size padding (bytes, 0 to 65537; 0 = none)");
  set.Int("keepalive", &config.Keepalive, 15,
          "Seconds of silence before a keepalive probe (0 = off); three silent intervals count "
          "the link as lost (then the client reconnects, see -reconnect-timeout)");
  set.Int("reconnect-timeout", &config.ReconnectTimeout, 600,
          "Seconds to keep reconnecting to a session whose connection was lost (0 = off)");
  set.String("pqc", &config.PQCMode, "auto",
             "Post-quantum connection keys: auto (default: X25519 + ML-KEM-768 when the server "
             "offers it, required once it has), hybrid (X25519 + ML-KEM-768, required) or "
             "pq-only (ML-KEM-768 alone, required)");
  set.String("fresh-keys", &config.FreshKeys, "auto",
             "Forward-secret keys: auto (refuse a server that offered them before and no longer "
             "does), require (refuse any server without them), or any");
  set.Bool("browser-auth", &config.BrowserAuth, false,
           "Accepted for compatibility with older command lines (no effect)");
  set.Bool("no-knock", &config.NoKnock, false, "Skip port knocking (use direct SSH)");
  set.Int("knock-wait", &config.KnockWait, 1,
          "Seconds to wait after a successful knock before connecting to the SSH port");
  set.Int("server-idx", serverIndex, 0, "Server index (1000-9999999) - REQUIRED");
  set.Int("user-idx", userIndex, 1, "User index (1-999)");
  // The values are wiped from the argument list once parsed, but other users
  // can read them there while the client starts: the prompts are safer.
  set.Secret("secret", &config.MasterSecret,
             "Master secret (will prompt if empty). The prompt is safer: other users can see "
             "command lines");
  set.Secret("passphrase", &config.Passphrase,
             "Optional passphrase. The prompt is safer: other users can see command lines");
  set.Bool("insecure", &config.Insecure, false,
           "Accepted for compatibility with older command lines (no effect)");
  set.Bool("debug", &config.Debug, false,
           "Diagnostic lines on standard error: negotiation, keys version, reconnections "
           "(never a secret)");
  set.Bool("quiet", &config.Quiet, false,
           "Show only warnings, errors, the prompts and the closing line (no progress lines)");
  set.String("config-dir", &config.ConfigDir, "config/murl-client", "Configuration directory");
  set.Bool("force-tpm", &config.ForceTPM, false, "Force TPM sealing (default is Shamir)");
  set.String("escape-char", &config.EscapeChar, "~",
             "Escape character, recognised at the start of a line (~. ends the session, ~? "
             "lists the escapes), or none");
  set.String("enrol", &config.EnrolFile, "",
             "Write the enrolment file for this server and user to this path (mode 0600, never "
             "overwritten) and exit without connecting; it lets a server admit this user on this "
             "server only, without the master secret");
  set.Bool("version", &config.ShowVersion, false, "Print the version and exit");
}

}  // namespace murl::client
