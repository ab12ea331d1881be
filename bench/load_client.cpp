// Load and soak client for the reference server (loopback only; driven by
// scripts/load.sh and scripts/soak.sh, not part of the test run).
//
//   load_client hold --knock A --shell A --mnemonic-file F --server-idx N
//                    [--user-idx U] [--sessions 200] [--rounds 5] [--hold-seconds 5]
//     Opens the sessions one after another (knock, connect, login), then
//     echoes traffic on all of them at once from a thread each, holds them
//     open, and ends them with "exit".
//
//   load_client soak --knock A --shell A --mnemonic-file F --server-idx N
//                    [--user-idx U] [--count 10000]
//     Sequential exchanges, well-formed and malformed in turn: valid knock and
//     login, wrong hashes, garbage, an early close, an oversized knock, and
//     garbage or an early close on the shell port.
//
// The login password is taken from MURL_LOGIN_PASSWORD, as the server does.
// Prints one summary line per phase; exit status 1 when anything unexpected
// happened.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/handshake.h"
#include "channel/knock.h"
#include "channel/net.h"
#include "derive/credentials.h"
#include "util/secret.h"

namespace {

using namespace std::chrono_literals;
using murl::Result;
using murl::SecretString;
using murl::Status;
using murl::channel::Conn;
using murl::channel::EncryptedSession;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode, knock, shell, mnemonicFile;
  int64_t serverIndex = 0, userIndex = 1;
  int sessions = 200, rounds = 5, holdSeconds = 5, count = 10000;
};

struct User {
  std::string username;
  std::vector<std::string> hashes;
  murl::derive::SessionKeys keys;
  SecretString password;
};

std::FILE* devNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

Result<User> deriveUser(const Options& o) {
  std::ifstream in(o.mnemonicFile);
  SecretString mnemonic(std::string(std::istreambuf_iterator<char>(in), {}));
  const auto words = murl::derive::splitWords(mnemonic.view());
  User u;
  auto name = murl::derive::deriveUsername(words, o.userIndex);
  auto knockWords = murl::derive::deriveKnockWords(words, o.serverIndex, o.userIndex);
  auto pepper = murl::derive::derivePepper(words, o.serverIndex);
  auto keys = murl::derive::deriveSessionKeys(words, o.serverIndex, o.userIndex);
  if (!name) return name.error();
  if (!knockWords) return knockWords.error();
  if (!pepper) return pepper.error();
  if (!keys) return keys.error();
  u.username = *name;
  for (const auto& w : *knockWords) u.hashes.push_back(murl::derive::knockHash(*pepper, w.view()));
  u.keys = std::move(*keys);
  if (const char* p = std::getenv("MURL_LOGIN_PASSWORD")) u.password = SecretString(p);
  return u;
}

std::string knockMessage(const User& u, const std::vector<std::string>& hashes, int64_t index) {
  std::string m = "USER:" + u.username + "\nUSER-INDEX:" + std::to_string(index) + "\nSHELL:vesh\n";
  for (const auto& h : hashes) m += h + "\n";
  return m;
}

// Sends a knock message and returns the reply line ("" when the server
// closed without one).
Result<std::string> rawKnock(const std::string& addr, std::string_view message) {
  auto conn = Conn::dial(addr, 5s);
  if (!conn) return conn.error();
  (*conn)->setWriteDeadline(Clock::now() + 10s);
  (void)(*conn)->writeAll(murl::asBytes(message));
  (void)(*conn)->shutdownWrite();
  (*conn)->setReadDeadline(Clock::now() + 15s);
  auto reply = murl::channel::readKnockReply(**conn);
  if (!reply) {
    const auto& e = reply.error();
    if (e.is(murl::ErrorKind::EndOfStream) || e.is(murl::ErrorKind::UnexpectedEof) ||
        e.is(murl::ErrorKind::Reset)) {
      return std::string();
    }
    return e;
  }
  return *reply;
}

struct Session {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<murl::channel::LineReader> reader;
  std::unique_ptr<EncryptedSession> session;
};

// Knock (when asked), connect and log in; the session is in the stream phase.
Result<Session> openSession(const Options& o, const User& u, bool knock) {
  if (knock) {
    auto reply = rawKnock(o.knock, knockMessage(u, u.hashes, o.userIndex));
    if (!reply) return reply.error().wrap("knock");
    if (!murl::channel::knockAccepted(*reply)) return murl::Error("knock refused: " + *reply);
  }
  auto dialed = Conn::dial(o.shell, 5s);
  if (!dialed) return dialed.error().wrap("connect");
  Session s;
  s.conn = std::move(*dialed);
  s.reader = std::make_unique<murl::channel::LineReader>(*s.conn);
  murl::channel::HandshakeConfig hs;
  hs.username = u.username;
  hs.password = u.password.bytes();
  hs.protocolMode = "MURL/2.0-PQ-HYBRID";
  auto result = murl::channel::performHandshake(
      *s.conn, *s.reader, hs,
      [&]() -> Result<EncryptedSession*> {
        auto created = EncryptedSession::create(u.keys.clientToServer, u.keys.serverToClient,
                                                murl::channel::Role::Client);
        if (!created) return created.error();
        s.session = std::move(*created);
        return s.session.get();
      },
      devNull());
  if (!result) return result.error().wrap("handshake");
  return s;
}

Status readUntil(Session& s, std::string_view needle, std::chrono::seconds bound) {
  std::string got;
  std::vector<uint8_t> buf(16384);
  s.conn->setReadDeadline(Clock::now() + bound);
  for (;;) {
    auto n = s.session->ReadStream(*s.conn, buf);
    if (!n) return n.error();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (got.find(needle) != std::string::npos) break;
    if (got.size() > (1u << 20)) got.erase(0, got.size() - 4096);
  }
  s.conn->setReadDeadline(std::nullopt);
  return {};
}

int hold(const Options& o, const User& u) {
  const auto start = Clock::now();
  std::vector<Session> sessions;
  std::map<std::string, int> errors;
  for (int i = 0; i < o.sessions; ++i) {
    // One knock opens the port for the knock window; knock again now and
    // then so long runs stay inside it.
    auto s = openSession(o, u, i % 50 == 0);
    if (!s) {
      ++errors["open: " + s.error().message()];
      continue;
    }
    sessions.push_back(std::move(*s));
  }
  std::printf("opened %zu/%d sessions in %.1f s\n", sessions.size(), o.sessions,
              secondsSince(start));
  std::fflush(stdout);

  std::mutex mu;
  std::vector<int> echoed(sessions.size(), 0);
  const auto echoStart = Clock::now();
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sessions.size(); ++i) {
      threads.emplace_back([&, i] {
        Session& s = sessions[i];
        for (int r = 0; r < o.rounds; ++r) {
          const long value = static_cast<long>(i) * 1000 + r;
          // The shell echoes the typed line too; only the computed value
          // proves the round trip.
          const std::string line = "echo =$((" + std::to_string(value) + "+1))=\n";
          // Appended: "=" + std::to_string(...) draws a false -Wrestrict
          // from GCC 12 at -O3.
          std::string want = "=";
          want += std::to_string(value + 1);
          want += '=';
          Status st = s.session->WriteStream(*s.conn, murl::asBytes(line)).ok()
                          ? readUntil(s, want, 60s)
                          : murl::Error("write failed");
          if (!st) {
            std::lock_guard lock(mu);
            ++errors["echo: " + st.error().message()];
            return;
          }
          ++echoed[i];
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  int rounds = 0;
  for (int e : echoed) rounds += e;
  std::printf("echoed %d/%zu rounds on %zu concurrent sessions in %.1f s\n", rounds,
              sessions.size() * static_cast<size_t>(o.rounds), sessions.size(),
              secondsSince(echoStart));
  std::printf("holding %zu sessions for %d s\n", sessions.size(), o.holdSeconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));

  int ended = 0;
  for (auto& s : sessions) {
    if (!s.session->WriteStream(*s.conn, murl::asBytes("exit\n")).ok()) continue;
    s.conn->setReadDeadline(Clock::now() + 20s);
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = s.session->ReadStream(*s.conn, buf);
      if (!n) {
        if (n.error().is(murl::ErrorKind::EndOfStream) || n.error().is(murl::ErrorKind::Reset)) {
          ++ended;
        } else {
          ++errors["exit: " + n.error().message()];
        }
        break;
      }
    }
  }
  sessions.clear();
  std::printf("ended %d sessions with exit; total %.1f s\n", ended, secondsSince(start));
  int total = 0;
  for (const auto& [what, n] : errors) {
    std::printf("error x%d: %s\n", n, what.c_str());
    total += n;
  }
  std::printf("errors: %d\n", total);
  return total == 0 && rounds == o.sessions * o.rounds ? 0 : 1;
}

int soak(const Options& o, const User& u) {
  std::mt19937 rng(4711);
  auto garbage = [&](size_t n) {
    std::string g(n, '\0');
    for (char& c : g) c = static_cast<char>(rng() & 0xff);
    return g;
  };
  std::map<std::string, int> done, unexpected;
  const auto start = Clock::now();
  constexpr int kKinds = 7;
  for (int i = 0; i < o.count; ++i) {
    std::string kind;
    Status outcome;  // an error here is an unexpected outcome
    switch (i % kKinds) {
      case 0: {
        kind = "valid knock + login";
        auto s = openSession(o, u, true);
        if (!s) outcome = s.error();
        break;
      }
      case 1: {
        kind = "wrong hashes";
        auto wrong = u.hashes;
        for (auto& h : wrong) h[static_cast<size_t>(i) % h.size()] ^= 1;  // one hex digit off
        auto reply = rawKnock(o.knock, knockMessage(u, wrong, o.userIndex));
        if (!reply)
          outcome = reply.error();
        else if (murl::channel::knockAccepted(*reply))
          outcome = murl::Error("wrong hashes accepted");
        break;
      }
      case 2: {
        kind = "garbage knock";
        auto reply = rawKnock(o.knock, garbage(1 + rng() % 600));
        if (!reply)
          outcome = reply.error();
        else if (murl::channel::knockAccepted(*reply))
          outcome = murl::Error("garbage accepted");
        break;
      }
      case 3: {
        kind = "knock early close";
        auto conn = Conn::dial(o.knock, 5s);
        if (!conn) outcome = conn.error();
        if (conn && i % 2 == 0) (void)(*conn)->writeAll(murl::asBytes("USER:" + u.username));
        break;
      }
      case 4: {
        kind = "oversized knock";
        std::string big = knockMessage(u, u.hashes, o.userIndex);
        while (big.size() < 200000) big += std::string(64, 'f') + "\n";
        auto reply = rawKnock(o.knock, big);
        if (!reply && !reply.error().is(murl::ErrorKind::Reset))
          outcome = reply.error();
        else if (reply && murl::channel::knockAccepted(*reply))
          outcome = murl::Error("oversized knock accepted");
        break;
      }
      case 5: {
        kind = "shell garbage";
        auto conn = Conn::dial(o.shell, 5s);
        if (!conn) {
          outcome = conn.error();
          break;
        }
        (void)(*conn)->writeAll(murl::asBytes(garbage(1 + rng() % 200)));
        // The server must drop the connection (handshake time-out at most).
        (*conn)->setReadDeadline(Clock::now() + 15s);
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = (*conn)->read(buf);
          if (n) continue;
          if (n.error().is(murl::ErrorKind::Timeout)) outcome = murl::Error("server kept it open");
          break;
        }
        break;
      }
      default: {
        kind = "shell early close";
        auto conn = Conn::dial(o.shell, 5s);
        if (!conn) outcome = conn.error();
        break;
      }
    }
    ++done[kind];
    if (!outcome) {
      ++unexpected[kind + ": " + outcome.error().message()];
    }
    if ((i + 1) % 1000 == 0) {
      std::printf("%d exchanges, %.1f s\n", i + 1, secondsSince(start));
      std::fflush(stdout);
    }
  }
  // Still serving after all that?
  auto last = openSession(o, u, true);
  if (!last) ++unexpected["final login: " + last.error().message()];
  std::printf("soak: %d exchanges in %.1f s\n", o.count, secondsSince(start));
  for (const auto& [kind, n] : done) std::printf("  %-22s %d\n", kind.c_str(), n);
  int total = 0;
  for (const auto& [what, n] : unexpected) {
    std::printf("unexpected x%d: %s\n", n, what.c_str());
    total += n;
  }
  std::printf("unexpected outcomes: %d\n", total);
  return total == 0 ? 0 : 1;
}

bool parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--knock")
      o.knock = v;
    else if (k == "--shell")
      o.shell = v;
    else if (k == "--mnemonic-file")
      o.mnemonicFile = v;
    else if (k == "--server-idx")
      o.serverIndex = std::stoll(v);
    else if (k == "--user-idx")
      o.userIndex = std::stoll(v);
    else if (k == "--sessions")
      o.sessions = std::stoi(v);
    else if (k == "--rounds")
      o.rounds = std::stoi(v);
    else if (k == "--hold-seconds")
      o.holdSeconds = std::stoi(v);
    else if (k == "--count")
      o.count = std::stoi(v);
    else
      return false;
  }
  return (o.mode == "hold" || o.mode == "soak") && !o.knock.empty() && !o.shell.empty() &&
         !o.mnemonicFile.empty() && o.serverIndex > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: load_client hold|soak --knock A --shell A --mnemonic-file F "
                 "--server-idx N [--user-idx U] [--sessions N] [--rounds N] "
                 "[--hold-seconds N] [--count N]\n");
    return 2;
  }
  auto user = deriveUser(o);
  if (!user) {
    std::fprintf(stderr, "derivation failed: %s\n", user.error().message().c_str());
    return 1;
  }
  return o.mode == "hold" ? hold(o, *user) : soak(o, *user);
}
