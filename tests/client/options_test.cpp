#include "client/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/client.h"

namespace murl::client {
namespace {

// Mutable copies of the arguments, as main hands them over.
struct Args {
  explicit Args(std::vector<std::string> a) : storage(std::move(a)) {
    for (auto& s : storage) ptrs.push_back(s.data());
  }
  std::span<char*> span() { return ptrs; }
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
};

TEST(ParseInt, GoForms) {
  const struct {
    const char* in;
    int64_t value;
  } good[] = {
      {"0", 0},
      {"10", 10},
      {"-10", -10},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"-017", -15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"-0b1", -1},
      {"00", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : good) {
    auto r = parseInt(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.in;
  }
  const struct {
    const char* in;
    const char* error;
  } bad[] = {
      {"", "parse error"},
      {"abc", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"1.5", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"--1", "parse error"},
      {"0x1g", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const auto& c : bad) {
    auto r = parseInt(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

TEST(ParseBool, GoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(f)) << f;
  for (const char* b : {"", "yes", "tRUE", "2", "on", " true"})
    EXPECT_FALSE(parseBool(b).ok()) << b;
}

struct Parsed {
  ClientConfig config;
  int64_t server = -1;
  int64_t user = -1;
  Result<OptionSet::Outcome> outcome = Error("not run");
  std::vector<std::string> positional;
};

Parsed parseClient(std::vector<std::string> args) {
  Parsed p;
  OptionSet set("Usage: murl [options] [username]");
  defineClientOptions(set, p.config, &p.server, &p.user);
  Args a(std::move(args));
  p.outcome = set.parse(a.span());
  p.positional = set.positional();
  return p;
}

TEST(ClientOptions, Defaults) {
  const Parsed p = parseClient({});
  ASSERT_TRUE(p.outcome.ok());
  EXPECT_EQ(p.config.ServerAddr, "localhost:2020");
  EXPECT_EQ(p.config.SSHAddr, "localhost:2222");
  EXPECT_EQ(p.config.ShellType, "vesh");
  EXPECT_EQ(p.config.PaddingSize, 0);
  EXPECT_EQ(p.config.PQCMode, "auto");
  EXPECT_EQ(p.config.ConfigDir, "config/murl-client");
  EXPECT_FALSE(p.config.NoKnock || p.config.Debug || p.config.Insecure || p.config.BrowserAuth ||
               p.config.ForceTPM);
  EXPECT_TRUE(p.config.MasterSecret.empty());
  EXPECT_EQ(p.server, 0);
  EXPECT_EQ(p.user, 1);
  EXPECT_TRUE(p.positional.empty());
}

TEST(ClientOptions, Forms) {
  const struct {
    std::vector<std::string> args;
    std::function<bool(const Parsed&)> check;
    const char* what;
  } cases[] = {
      {{"-server-idx", "1234"}, [](const Parsed& p) { return p.server == 1234; }, "value follows"},
      {{"--server-idx=0x4d2"}, [](const Parsed& p) { return p.server == 1234; }, "two dashes, ="},
      {{"-padding", "-5"},
       [](const Parsed& p) { return p.config.PaddingSize == -5; },
       "a value may begin with a dash"},
      {{"-no-knock"}, [](const Parsed& p) { return p.config.NoKnock; }, "bare boolean"},
      {{"-no-knock=false"}, [](const Parsed& p) { return !p.config.NoKnock; }, "boolean =false"},
      {{"--debug=T", "-insecure=1"},
       [](const Parsed& p) { return p.config.Debug && p.config.Insecure; },
       "boolean forms"},
      {{"-debug", "false"},
       [](const Parsed& p) {
         return p.config.Debug && p.positional == std::vector<std::string>{"false"};
       },
       "a boolean never takes the next argument"},
      {{"-ssh", "[::1]:22", "alice", "-server-idx", "5"},
       [](const Parsed& p) {
         return p.config.SSHAddr == "[::1]:22" && p.server == 0 &&
                p.positional == std::vector<std::string>{"alice", "-server-idx", "5"};
       },
       "parsing stops at the first non-option"},
      {{"--", "-server-idx", "5"},
       [](const Parsed& p) {
         return p.server == 0 && p.positional == std::vector<std::string>{"-server-idx", "5"};
       },
       "-- ends the options and is consumed"},
      {{"-", "-debug"},
       [](const Parsed& p) {
         return !p.config.Debug && p.positional == std::vector<std::string>{"-", "-debug"};
       },
       "a lone dash is positional"},
      {{"-shell=a=b"},
       [](const Parsed& p) { return p.config.ShellType == "a=b"; },
       "value split at the first ="},
      {{"-config-dir="}, [](const Parsed& p) { return p.config.ConfigDir.empty(); }, "empty value"},
      {{"-server-idx", "1", "-server-idx", "2"},
       [](const Parsed& p) { return p.server == 2; },
       "last one wins"},
      {{"-secret", "pa ss", "-passphrase=x"},
       [](const Parsed& p) {
         return p.config.MasterSecret.view() == "pa ss" && p.config.Passphrase.view() == "x";
       },
       "secrets"},
  };
  for (const auto& c : cases) {
    const Parsed p = parseClient(c.args);
    ASSERT_TRUE(p.outcome.ok()) << c.what << ": " << p.outcome.error().message();
    EXPECT_EQ(*p.outcome, OptionSet::Outcome::Parsed) << c.what;
    EXPECT_TRUE(c.check(p)) << c.what;
  }
}

TEST(ClientOptions, HelpAndErrors) {
  for (const char* h : {"-h", "-help", "--h", "--help"}) {
    const Parsed p = parseClient({"-debug", h, "-bogus"});
    ASSERT_TRUE(p.outcome.ok()) << h;
    EXPECT_EQ(*p.outcome, OptionSet::Outcome::Help) << h;
  }
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Debug"}, "flag provided but not defined: -Debug"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-user-idx"}, "flag needs an argument: -user-idx"},
      {{"-secret"}, "flag needs an argument: -secret"},
      {{"-user-idx", "one"}, "invalid value \"one\" for flag -user-idx: parse error"},
      {{"-padding=1e3"}, "invalid value \"1e3\" for flag -padding: parse error"},
      {{"-force-tpm=yes"}, "invalid boolean value \"yes\" for -force-tpm: parse error"},
      {{"-force-tpm="}, "invalid boolean value \"\" for -force-tpm: parse error"},
      {{"-user-idx=\a\xff"}, "invalid value \"\\a\\xff\" for flag -user-idx: parse error"},
  };
  for (const auto& c : cases) {
    const Parsed p = parseClient(c.args);
    ASSERT_FALSE(p.outcome.ok()) << c.message;
    EXPECT_EQ(p.outcome.error().message(), c.message);
  }
}

TEST(ClientOptions, SecretValuesAreWipedFromTheArguments) {
  ClientConfig config;
  int64_t server = 0, user = 0;
  OptionSet set("usage");
  defineClientOptions(set, config, &server, &user);
  Args a({"-secret", "hunter2hunter2", "-passphrase=open sesame", "-shell", "bash"});
  ASSERT_TRUE(set.parse(a.span()).ok());
  EXPECT_EQ(config.MasterSecret.view(), "hunter2hunter2");
  EXPECT_EQ(config.Passphrase.view(), "open sesame");
  EXPECT_EQ(std::strlen(a.ptrs[1]), 0u);
  EXPECT_STREQ(a.ptrs[2], "-passphrase=");
  EXPECT_STREQ(a.ptrs[4], "bash");  // other values are left alone
}

TEST(OptionSet, ListingShowsNonZeroDefaults) {
  std::string s;
  int64_t n = 0, m = 0;
  bool b = false, on = false;
  OptionSet set("Usage: tool");
  set.String("name", &s, "x\"y", "A name");
  set.Int("count", &n, 0, "A count");
  set.Int("level", &m, -3, "A level");
  set.Bool("quiet", &b, false, "Be quiet");
  set.Bool("color", &on, true, "Use colour");
  EXPECT_EQ(set.listing(),
            "Usage: tool\n"
            "  -name string\n    \tA name (default \"x\\\"y\")\n"
            "  -count int\n    \tA count\n"
            "  -level int\n    \tA level (default -3)\n"
            "  -quiet\n    \tBe quiet\n"
            "  -color\n    \tUse colour (default true)\n");
  EXPECT_EQ(m, -3);
  EXPECT_TRUE(on);
}

}  // namespace
}  // namespace murl::client
