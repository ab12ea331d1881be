// Command-line options with the rules of Go's flag package, which users of
// the deployment's other tools already know:
//   - an option is written with one or two dashes: -name or --name;
//   - its value follows an equals sign (-name=value) or is the next argument;
//   - a boolean option is set by its bare name or takes =true / =false
//     (1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False);
//   - integers are decimal, or 0x / 0o / leading 0 / 0b prefixed, with an
//     optional sign and "_" between digits;
//   - parsing stops at the first argument that is not an option ("-" alone
//     is one) or after "--"; later arguments are positional.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace murl::client {

struct ClientConfig;

class OptionSet {
 public:
  explicit OptionSet(std::string usageLine) : m_usageLine(std::move(usageLine)) {}

  // Each definition stores the default in *target at once, as the value
  // the target keeps when the option is absent.
  void String(std::string name, std::string* target, std::string def, std::string help);
  // A text that is secret: kept only in a SecretString, and its bytes in the
  // argument vector are overwritten once read, so it does not stay visible
  // in the process's command line for the whole run.
  void Secret(std::string name, SecretString* target, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  enum class Outcome { Parsed, Help };
  // Parses the arguments after the program name. Parsed: positional()
  // holds the arguments after the options. Help: -h or -help was given (and
  // neither is a defined option). A malformed or unknown option is an error
  // whose message is the one line to show above the listing.
  Result<Outcome> parse(std::span<char*> args);
  const std::vector<std::string>& positional() const { return m_positional; }

  // The usage line and every option with its help text and default.
  std::string listing() const;

 private:
  enum class Kind { String, Secret, Int, Bool };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // printable default; empty or "0"/"false" is not shown
    std::string help;
  };
  const Option* find(std::string_view name) const;
  Status set(const Option& opt, char* value, size_t length);

  std::string m_usageLine;
  std::vector<Option> m_options;
  std::vector<std::string> m_positional;
};

// Go's strconv.ParseBool and strconv.ParseInt(s, 0, 64), as used for option
// values. Errors are "parse error" or "value out of range".
Result<bool> parseBool(std::string_view s);
Result<int64_t> parseInt(std::string_view s);

// The client's options, bound to the configuration and the two indices.
void defineClientOptions(OptionSet& set, ClientConfig& config, int64_t* serverIndex,
                         int64_t* userIndex);

}  // namespace murl::client
