// Enrolment: murl -enrol writes what the server needs for one user on one
// server index, and murl-server --enrolment-dir serves such files with no
// mnemonic anywhere on its side, refusing (by name, in its log) those that
// fail a check.
#include "derive/enrolment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_harness.h"
#include "support/reference_server.h"
#include "user_table.h"

namespace murl::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kIo = 20s;

using testsupport::TempDir;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view text, fs::perms mode) {
  { std::ofstream(p, std::ios::binary) << text; }
  fs::permissions(p, mode);
}

constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// The enrolment a client of this test user would write, for `server`.
derive::Enrolment enrolmentOf(const TestUser& u, int64_t server = kServerIndex) {
  derive::Enrolment e;
  e.serverIndex = server;
  e.userIndex = u.index;
  e.username = u.username;
  for (size_t i = 0; i < e.knockHashes.size(); ++i)
    e.knockHashes[i] = SecretString(u.knockHashes.at(i));
  e.sessionKeys.clientToServer = u.keys.clientToServer;
  e.sessionKeys.serverToClient = u.keys.serverToClient;
  return e;
}

std::string textOf(const derive::Enrolment& e) {
  auto text = derive::encodeEnrolment(e);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? std::string(text->view()) : std::string();
}

// The built murl run to its end, standard input empty; its exit status and
// what it wrote on each stream.
struct MurlRun {
  int status = -1;
  std::string out, err;
};

MurlRun runMurl(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), MURL_BIN_DIR "/murl");
  const fs::path out = dir / "murl.out", err = dir / "murl.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::umask(0);  // murl sets its own; a permissive one must not widen the file
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  MurlRun run;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

// A configuration directory whose bootstrap file holds the test mnemonic, so
// that murl recovers it without asking and without the 256 MiB derivation.
fs::path storeMnemonic(const fs::path& dir, int64_t user) {
  const fs::path cfg = dir / "cfg";
  fs::create_directories(cfg);
  writeFile(cfg / format("client_%07lld_%03lld.json", static_cast<long long>(kServerIndex),
                         static_cast<long long>(user)),
            "{\"server_index\": " + std::to_string(kServerIndex) +
                ", \"user_index\": " + std::to_string(user) + ", \"master_mnemonic\": \"" +
                std::string(kMnemonic) + "\", \"created_at\": 1}",
            kPrivate);
  return cfg;
}

std::vector<std::string> enrolArgs(const fs::path& cfg, int64_t user, const fs::path& file) {
  return {"-server-idx", std::to_string(kServerIndex),
          "-user-idx",   std::to_string(user),
          "-config-dir", cfg.string(),
          "-enrol",      file.string()};
}

bool built() {
  return ::access(MURL_BIN_DIR "/murl", X_OK) == 0 &&
         ::access(MURL_BIN_DIR "/murl-server", X_OK) == 0;
}

TEST(ClientEnrolment, HoldsExactlyWhatTheServerDerives) {
  if (!built()) GTEST_SKIP() << "murl or murl-server has not been built";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path cfg = storeMnemonic(dir.path, 2);
  const fs::path file = dir.path / "user002.json";
  auto args = enrolArgs(cfg, 2, file);
  args.push_back("-quiet");
  const MurlRun run = runMurl(dir.path, args);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Under -quiet the one line is all there is on standard output.
  EXPECT_EQ(run.out, "✅ Enrolment for server 0001000 user 002 written to " + file.string() +
                         ": whoever holds it can log in as this user on this server (only), so "
                         "hand it to the administrator as you would a password\n");

  const std::string text = readFile(file);
  EXPECT_EQ(text.find("mnemonic"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(kMnemonic)), std::string::npos) << text;
  // The strict reader refuses any member beyond the five.
  auto written = derive::decodeEnrolment(text);
  ASSERT_TRUE(written.ok()) << written.error().message() << "\n" << text;

  const auto words = derive::splitWords(kMnemonic);
  const int64_t users[] = {2};
  auto table = UserTable::derive(words, kServerIndex, users);
  ASSERT_TRUE(table.ok()) << table.error().message();
  const UserCredentials* expected = table->find(2);
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(written->serverIndex, kServerIndex);
  EXPECT_EQ(written->userIndex, 2);
  EXPECT_EQ(written->username, expected->username);
  for (size_t i = 0; i < kKnockHashCount; ++i) {
    EXPECT_EQ(written->knockHashes[i].view(), expected->knockHashes[i].view()) << i;
  }
  EXPECT_EQ(written->sessionKeys.clientToServer, expected->sessionKeys.clientToServer);
  EXPECT_EQ(written->sessionKeys.serverToClient, expected->sessionKeys.serverToClient);
}

TEST(ClientEnrolment, PrivateAndNeverOverwritten) {
  if (!built()) GTEST_SKIP() << "murl or murl-server has not been built";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path cfg = storeMnemonic(dir.path, 1);

  const fs::path file = dir.path / "user001.json";
  MurlRun run = runMurl(dir.path, enrolArgs(cfg, 1, file));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string first = readFile(file);

  // Whatever is there already stays as it was: an earlier enrolment, a file
  // of other content and mode, a symbolic link (its target is not made).
  const fs::path other = dir.path / "notes.json";
  writeFile(other, "mine", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path link = dir.path / "link.json";
  fs::create_symlink(dir.path / "target.json", link);
  for (const fs::path& taken : {file, other, link}) {
    SCOPED_TRACE(taken.string());
    const std::string before = fs::is_symlink(taken) ? "" : readFile(taken);
    run = runMurl(dir.path, enrolArgs(cfg, 1, taken));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("❌ Enrolment failed: " + taken.string() + " already exists"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("✅ Enrolment"), std::string::npos) << run.out;
    if (!fs::is_symlink(taken)) {
      EXPECT_EQ(readFile(taken), before);
    }
  }
  EXPECT_EQ(readFile(file), first);
  EXPECT_EQ(fs::status(other).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(dir.path / "target.json"));
}

// A directory with the files of test users 1 and 2 (mode 0600).
fs::path enrolTwo(const fs::path& dir) {
  const fs::path enrolled = dir / "enrolled";
  fs::create_directories(enrolled);
  writeFile(enrolled / "user001.json", textOf(enrolmentOf(testUser(1))), kPrivate);
  writeFile(enrolled / "user002.json", textOf(enrolmentOf(testUser(2))), kPrivate);
  return enrolled;
}

std::vector<std::string> serverArgs(const fs::path& enrolled) {
  return {"--server-idx=" + std::to_string(kServerIndex),
          "--enrolment-dir=" + enrolled.string(),
          "--knock-listen=127.0.0.1:0",
          "--shell-listen=127.0.0.1:0",
          "--shell=/bin/sh",
          "--connkey=offer"};
}

TEST(ServerEnrolment, ServesEnrolledUsersWithoutAMnemonic) {
  if (!built()) GTEST_SKIP() << "murl or murl-server has not been built";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path enrolled = enrolTwo(dir.path);

  // Every enrolled user by default.
  {
    auto server = ServerProcess::startWith(serverArgs(enrolled));
    ASSERT_NE(server, nullptr);
    EXPECT_NE(server->log().find("serving 2 enrolled users for server 0001000"), std::string::npos)
        << server->log();
    EXPECT_EQ(server->log().find("refused"), std::string::npos) << server->log();
    for (const int64_t user : {1, 2}) {
      SCOPED_TRACE(user);
      ASSERT_TRUE(knockAs(server->knockAddr, testUser(user)).ok());
      auto cs = login(server->shellAddr, testUser(user));
      ASSERT_TRUE(cs.ok()) << cs.error().message();
      ASSERT_TRUE(cs->send("echo enrolled-$((40+2))\n").ok());
      EXPECT_TRUE(cs->readUntil("enrolled-42", kIo).ok());
    }
  }

  // --users narrows the enrolled set: user 1 is no longer let in.
  auto args = serverArgs(enrolled);
  args.push_back("--users=2");
  auto server = ServerProcess::startWith(args);
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->log().find("serving 1 enrolled users"), std::string::npos) << server->log();
  EXPECT_FALSE(knockAs(server->knockAddr, testUser(1)).ok());
  EXPECT_TRUE(knockAs(server->knockAddr, testUser(2)).ok());
}

TEST(ServerEnrolment, RefusedFilesAreNamedInTheLog) {
  if (!built()) GTEST_SKIP() << "murl or murl-server has not been built";
  const std::string good = textOf(enrolmentOf(testUser(1)));
  const std::string user2 = textOf(enrolmentOf(testUser(2)));
  std::string shortHash = user2;
  shortHash.erase(shortHash.find(testUser(2).knockHashes[0]), 1);

  struct Case {
    std::string name;
    // Writes the case's files into the directory; returns those to be refused.
    std::function<std::vector<fs::path>(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"mode 0644",
       [&](const fs::path& d) {
         writeFile(d / "open.json", user2,
                   kPrivate | fs::perms::group_read | fs::perms::others_read);
         return std::vector<fs::path>{d / "open.json"};
       },
       "permissions 0644 are too open: the file must be mode 0600"},
      {"group-writable",
       [&](const fs::path& d) {
         writeFile(d / "shared.json", user2, kPrivate | fs::perms::group_write);
         return std::vector<fs::path>{d / "shared.json"};
       },
       "permissions 0620 are too open"},
      {"wrong server index",
       [&](const fs::path& d) {
         writeFile(d / "elsewhere.json", textOf(enrolmentOf(testUser(2), kServerIndex + 1)),
                   kPrivate);
         return std::vector<fs::path>{d / "elsewhere.json"};
       },
       "it is for server 0001001, this is server 0001000"},
      {"malformed JSON",
       [&](const fs::path& d) {
         writeFile(d / "broken.json", user2.substr(0, user2.size() / 2), kPrivate);
         return std::vector<fs::path>{d / "broken.json"};
       },
       "not valid JSON"},
      {"short hash",
       [&](const fs::path& d) {
         writeFile(d / "short.json", shortHash, kPrivate);
         return std::vector<fs::path>{d / "short.json"};
       },
       "knock hash 1: expected 64 lower-case hexadecimal digits"},
      {"user index enrolled twice",
       [&](const fs::path& d) {
         writeFile(d / "two-a.json", user2, kPrivate);
         writeFile(d / "two-b.json", user2, kPrivate);
         return std::vector<fs::path>{d / "two-a.json", d / "two-b.json"};
       },
       "user 002 is enrolled more than once"},
      {"symbolic link",
       [&](const fs::path& d) {
         writeFile(d / "real.txt", user2, kPrivate);
         fs::create_symlink(d / "real.txt", d / "link.json");
         return std::vector<fs::path>{d / "link.json"};
       },
       "a symbolic link"},
  };
  std::vector<Case> all = cases;
  if (::geteuid() == 0) {
    // Only root can give a file away; then an owner other than root or the
    // server's own user is refused.
    all.push_back({"owned by another user",
                   [&](const fs::path& d) {
                     writeFile(d / "foreign.json", user2, kPrivate);
                     EXPECT_EQ(::chown((d / "foreign.json").c_str(), 65534, 65534), 0);
                     return std::vector<fs::path>{d / "foreign.json"};
                   },
                   "owned by uid 65534: it must belong to root or to the server's user"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path enrolled = dir.path / "enrolled";
    fs::create_directories(enrolled);
    writeFile(enrolled / "user001.json", good, kPrivate);
    const std::vector<fs::path> refused = c.make(enrolled);
    auto server = ServerProcess::startWith(serverArgs(enrolled));
    ASSERT_NE(server, nullptr);
    const std::string log = server->log();
    for (const fs::path& f : refused) {
      EXPECT_NE(log.find("enrolment file " + f.string() + " refused: " + c.reason),
                std::string::npos)
          << log;
    }
    // The good file still counts, and it alone.
    EXPECT_NE(log.find("serving 1 enrolled users"), std::string::npos) << log;
    EXPECT_EQ(log.find("user001.json refused"), std::string::npos) << log;
  }
}

TEST(ServerEnrolment, RefusesToStartWithoutAUserToServe) {
  if (!built()) GTEST_SKIP() << "murl or murl-server has not been built";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path enrolled = enrolTwo(dir.path);
  const fs::path empty = dir.path / "empty";
  fs::create_directories(empty);
  const fs::path mnemonic = dir.path / "mnemonic";
  writeFile(mnemonic, kMnemonic, kPrivate);
  const std::string idx = "--server-idx=" + std::to_string(kServerIndex);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const fs::path shared = dir.path / "shared";
  fs::create_directories(shared);
  fs::copy(enrolled, shared, fs::copy_options::recursive);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
  std::vector<Case> cases = {
      {"with a mnemonic too",
       {idx, "--enrolment-dir=" + enrolled.string(), "--mnemonic-file=" + mnemonic.string()},
       2,
       "--enrolment-dir takes the place of a master secret or mnemonic"},
      {"with a prompt too",
       {idx, "--enrolment-dir=" + enrolled.string(), "--prompt-mnemonic"},
       2,
       "--enrolment-dir takes the place"},
      {"a listed user without enrolment",
       {idx, "--enrolment-dir=" + enrolled.string(), "--users=1,3"},
       1,
       "user 003 is to be served but has no enrolment"},
      {"no enrolment at all", {idx, "--enrolment-dir=" + empty.string()}, 1, "no user to serve"},
      {"no directory",
       {idx, "--enrolment-dir=" + (dir.path / "missing").string()},
       1,
       "cannot read enrolment directory"},
      {"a directory others may write to",
       {idx, "--enrolment-dir=" + shared.string()},
       1,
       "enrolment directory " + shared.string() +
           " is writable by group or others (mode 0770): make it mode 0700"},
  };
  if (::geteuid() == 0) {
    // Without its account every connection would fail: the server does not
    // start, rather than report that it is ready.
    cases.push_back(
        {"no privilege separation account",
         {idx, "--enrolment-dir=" + enrolled.string(), "--privsep-user=no-such-account-x"},
         1,
         "fatal: privilege separation account \"no-such-account-x\" does not exist "
         "(PrivsepUser, --privsep-user)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ServerProcess::spawn(c.args, true);
    ASSERT_NE(p, nullptr);
    const auto status = p->waitExit(kIo);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_TRUE(p->waitForLog(c.message, kIo)) << p->log();
  }
}

}  // namespace
}  // namespace murl::server::testing
