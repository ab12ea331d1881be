#include "server_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "derive/enrolment.h"
#include "util/fd.h"

extern char** environ;

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;

std::vector<SecretString> mnemonicWords() {
  return derive::splitWords(kMnemonic);
}

auto deadlineIn(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

std::string text(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

const TestUser& testUser(int64_t index) {
  static std::mutex mu;
  static std::map<int64_t, TestUser> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(index);
  if (it != cache.end()) return it->second;

  const auto words = mnemonicWords();
  static const SecretBytes pepper = [&] {
    auto p = derive::derivePepper(words, kServerIndex);
    if (!p) std::abort();
    return *p;
  }();
  TestUser u;
  u.index = index;
  auto name = derive::deriveUsername(words, index);
  auto knockWords = derive::deriveKnockWords(words, kServerIndex, index);
  auto keys = derive::deriveSessionKeys(words, kServerIndex, index);
  if (!name || !knockWords || !keys) std::abort();
  u.username = *name;
  for (const auto& w : *knockWords) u.knockHashes.push_back(derive::knockHash(pepper, w.view()));
  u.keys = std::move(*keys);
  return cache.emplace(index, std::move(u)).first->second;
}

const std::string& mnemonicFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/murl-server-test-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    const std::string p = std::string(dir) + "/mnemonic";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string content = std::string(kMnemonic) + "\n";
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::abort();
    }
    ::close(fd);
    return p;
  }();
  return path;
}

std::unique_ptr<ServerProcess> ServerProcess::spawn(const std::vector<std::string>& args,
                                                    bool withPassword,
                                                    const SpawnOptions& spawnOptions) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;

  const auto replaced = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    if (name == "MURL_LOGIN_PASSWORD=") return true;
    return std::any_of(spawnOptions.env.begin(), spawnOptions.env.end(),
                       [&](const std::string& e) { return e.starts_with(name); });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), spawnOptions.env.begin(), spawnOptions.env.end());
  if (withPassword) env.push_back("MURL_LOGIN_PASSWORD=" + std::string(kPassword));
  std::vector<std::string> argvStore = {spawnOptions.program.empty()
                                            ? std::string(MURL_BIN_DIR "/murl-server")
                                            : spawnOptions.program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  const bool mapsUsers = std::any_of(args.begin(), args.end(),
                                     [](const std::string& a) { return a.starts_with("--user="); });
  if (::geteuid() == 0 && spawnOptions.mapUsersWhenRoot && !mapsUsers) {
    argvStore.insert(argvStore.end(), {"--user=1-999:root", "--permit-root-login=yes"});
  }
  if (spawnOptions.stopSessions) argvStore.emplace_back("--stop-sessions");
  // As root the network processes run as an unprivileged account: the
  // system's own "nobody" unless the test names one.
  const bool namesPrivsepUser = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with("--privsep-user=");
  });
  if (::geteuid() == 0 && !namesPrivsepUser) argvStore.emplace_back("--privsep-user=nobody");
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork and exec rather than posix_spawn, to tie the server's life to this
  // process: a test run that is killed must not leave servers behind. Only
  // system calls between fork and exec (other threads may hold locks).
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // First: a change of credentials there would clear the death signal.
    if (spawnOptions.beforeExec) spawnOptions.beforeExec();
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A session of its own: no controlling terminal, so no prompt can block.
    (void)::setsid();
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(pipeFds[1], 1) < 0 ||
        ::dup2(pipeFds[1], 2) < 0) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  auto p = std::unique_ptr<ServerProcess>(new ServerProcess());
  p->m_pid = pid;
  const int readFd = pipeFds[0];
  p->m_reader = std::thread([raw = p.get(), readFd] { raw->readLoop(readFd); });
  return p;
}

std::vector<std::string> standardServerArgs(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {
      "--server-idx=" + std::to_string(kServerIndex), "--mnemonic-file=" + mnemonicFile(),
      "--knock-listen=127.0.0.1:0", "--shell-listen=127.0.0.1:0", "--shell=/bin/sh",
      // The harness's own login speaks the base protocol, which the server
      // refuses by default; tests of connection keys pass their own policy.
      "--connkey=offer"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return args;
}

std::unique_ptr<ServerProcess> ServerProcess::start(const std::vector<std::string>& extraArgs,
                                                    const SpawnOptions& spawnOptions) {
  return startWith(standardServerArgs(extraArgs), spawnOptions);
}

std::unique_ptr<ServerProcess> ServerProcess::startWith(const std::vector<std::string>& args,
                                                        const SpawnOptions& spawnOptions) {
  auto p = spawn(args, true, spawnOptions);
  if (!p) return nullptr;
  // Start-up derives the users' credentials with Argon2id: allow for a slow machine.
  if (!p->waitForLog("ready: ", 120s)) {
    std::fprintf(stderr, "murl-server did not get ready; its log:\n%s\n", p->log().c_str());
    return nullptr;
  }
  const std::string log = p->log();
  const size_t at = log.find("ready: knock=");
  std::istringstream in(log.substr(at + std::strlen("ready: ")));
  std::string knock, shell;
  in >> knock >> shell;
  p->knockAddr = knock.substr(std::strlen("knock="));
  p->shellAddr = shell.substr(std::strlen("shell="));
  return p;
}

void ServerProcess::readLoop(int fd) {
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, 200);
    {
      std::lock_guard lock(m_mu);
      if (m_logClosed) break;  // the destructor gave up waiting for the end of the log
    }
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(m_mu);
    m_log.append(buf, static_cast<size_t>(n));
    m_cv.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(m_mu);
  m_logClosed = true;
  m_cv.notify_all();
}

ServerProcess::~ServerProcess() {
  if (!m_reaped && m_pid > 0) {
    signal(SIGTERM);
    if (!waitExit(10s)) {
      ::kill(m_pid, SIGKILL);
      (void)waitExit(10s);
    }
  }
  {
    std::lock_guard lock(m_mu);
    m_logClosed = true;
  }
  if (m_reader.joinable()) m_reader.join();
}

bool ServerProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mu);
  m_cv.wait_for(lock, timeout,
                [&] { return m_log.find(needle) != std::string::npos || m_logClosed; });
  return m_log.find(needle) != std::string::npos;
}

std::string ServerProcess::log() {
  std::lock_guard lock(m_mu);
  return m_log;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (m_reaped) return m_status;
  const bool exited = eventually(
      [&] {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_status = status;
        m_reaped = true;
        return true;
      },
      timeout);
  if (!exited) return std::nullopt;
  return m_status;
}

void ServerProcess::signal(int sig) {
  if (!m_reaped) ::kill(m_pid, sig);
}

std::string readProcFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  if (in) text << in.rdbuf();  // a failed read ends the copy, it does not throw
  return text.str();
}

namespace {

// The processes whose parent is `parent`, with their states.
std::vector<std::pair<pid_t, char>> childrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = readProcFile("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.emplace_back(pid, state);
  }
  ::closedir(d);
  return out;
}

// The mode a process of the server was started in ("--network-child"...).
std::string modeOf(pid_t pid) {
  const std::string args = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  const size_t first = args.find('\0');
  if (first == std::string::npos) return {};
  return args.substr(first + 1, args.find('\0', first + 1) - first - 1);
}

// Whether `pid` is a knock process: one that bears its title, or one only
// just started in that mode that has not yet set it.
bool isKnockProcess(pid_t pid) {
  const std::string args = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  return args.starts_with("murl-server: knock") || modeOf(pid) == "--knock-child";
}

// Whether `pid` holds a TCP socket: a connection.
bool holdsConnection(pid_t pid) {
  std::set<std::string> tcp;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream f(readProcFile(table));
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10; ++i) fields >> field;  // the tenth column is the inode
      tcp.insert("socket:[" + field + "]");
    }
  }
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && tcp.count(target) != 0) {
      found = true;
    }
  }
  ::closedir(d);
  return found;
}

std::string commOf(pid_t pid) {
  return readProcFile("/proc/" + std::to_string(pid) + "/comm");
}

// `listener`: the name of the process whose child `pid` is.
bool isWaiting(pid_t pid, char state, const std::string& listener) {
  if (state == 'Z') return false;
  if (isKnockProcess(pid)) return !holdsConnection(pid);
  const std::string comm = commOf(pid);
  // A monitor waiting for its connection. One the listener has only just
  // forked (or a knock process before its exec) still bears the listener's
  // name; it starts without a connection too.
  return comm == "murl-spare\n" || comm == listener;
}

}  // namespace

std::vector<pid_t> ServerProcess::children() const {
  const std::string listener = commOf(m_pid);
  std::vector<pid_t> out;
  for (const auto& [pid, state] : childrenOf(m_pid)) {
    if (!isWaiting(pid, state, listener)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> ServerProcess::waitingChildren() const {
  const std::string listener = commOf(m_pid);
  std::vector<pid_t> out;
  for (const auto& [pid, state] : childrenOf(m_pid)) {
    if (isWaiting(pid, state, listener)) out.push_back(pid);
  }
  return out;
}

Result<std::unique_ptr<channel::Conn>> dialFrom(const std::string& addr, std::string_view from) {
  if (from.empty()) return channel::Conn::dial(addr, 5000ms);
  auto split = channel::splitHostPort(addr);
  if (!split) return split.error();
  sockaddr_in local{};
  sockaddr_in remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(std::stoi(split->second)));
  if (::inet_pton(AF_INET, std::string(from).c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, split->first.c_str(), &remote.sin_addr) != 1) {
    return errorf("not IPv4 addresses: %s from %s", addr.c_str(), std::string(from).c_str());
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errorf("socket: %s", std::strerror(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return errorf("connect to %s from %s: %s", addr.c_str(), std::string(from).c_str(),
                  std::strerror(errno));
  }
  return channel::Conn::adopt(std::move(fd));
}

Result<std::string> sendKnock(const std::string& addr, std::string_view message,
                              std::string_view from) {
  auto conn = dialFrom(addr, from);
  if (!conn) return conn.error();
  (*conn)->setWriteDeadline(deadlineIn(10s));
  while (!message.empty()) {
    const size_t lf = message.find('\n');
    const size_t n = lf == std::string_view::npos ? message.size() : lf + 1;
    if (Status s = (*conn)->writeAll(asBytes(message.substr(0, n))); !s) return s.error();
    message.remove_prefix(n);
  }
  if (Status s = (*conn)->shutdownWrite(); !s) return s.error();
  (*conn)->setReadDeadline(deadlineIn(10s));
  channel::LineReader reader(**conn);
  return reader.readLine();
}

std::string knockMessage(const TestUser& user) {
  std::string m =
      "USER:" + user.username + "\nUSER-INDEX:" + std::to_string(user.index) + "\nSHELL:vesh\n";
  for (const auto& h : user.knockHashes) m += h + "\n";
  return m;
}

std::string enrolmentText(const TestUser& user, int64_t serverIndex) {
  derive::Enrolment e;
  e.serverIndex = serverIndex;
  e.userIndex = user.index;
  e.username = user.username;
  for (size_t i = 0; i < e.knockHashes.size(); ++i) {
    e.knockHashes[i] = SecretString(user.knockHashes.at(i));
  }
  e.sessionKeys.clientToServer = user.keys.clientToServer;
  e.sessionKeys.serverToClient = user.keys.serverToClient;
  auto text = derive::encodeEnrolment(e);
  if (!text) std::abort();
  return std::string(text->view());
}

Status knockAs(const std::string& addr, const TestUser& user, std::string_view from) {
  auto reply = sendKnock(addr, knockMessage(user), from);
  if (!reply) return reply.error();
  if (*reply != "Authorization successful\n") return errorf("knock refused: %s", reply->c_str());
  return {};
}

Result<std::unique_ptr<channel::Conn>> connectAndReadModeLine(const std::string& addr,
                                                              std::string* modeLine,
                                                              std::string_view from) {
  auto conn = dialFrom(addr, from);
  if (!conn) return conn.error();
  (*conn)->setReadDeadline(deadlineIn(10s));
  channel::LineReader reader(**conn);
  auto line = reader.readLine();
  if (!line) return line.error().wrap("failed to read server mode");
  if (modeLine != nullptr) *modeLine = *line;
  (*conn)->setReadDeadline(std::nullopt);
  return std::move(*conn);
}

Result<ClientSession> login(const std::string& addr, const TestUser& user,
                            const LoginOptions& opts) {
  ClientSession cs;
  auto conn = connectAndReadModeLine(addr, &cs.modeLine, opts.from);
  if (!conn) return conn.error();
  cs.conn = std::move(*conn);
  if (!cs.modeLine.starts_with("SERVER_MODE:"))
    return errorf("bad mode line: %s", cs.modeLine.c_str());

  auto session = channel::EncryptedSession::create(user.keys.clientToServer,
                                                   user.keys.serverToClient, channel::Role::Client);
  if (!session) return session.error();
  cs.session = std::move(*session);
  channel::Conn& c = *cs.conn;
  channel::EncryptedSession& s = *cs.session;
  c.setReadDeadline(deadlineIn(10s));
  c.setWriteDeadline(deadlineIn(10s));

  const std::string_view name =
      opts.username.empty() ? std::string_view(user.username) : opts.username;
  if (Status st = s.WriteEncrypted(c, asBytes(name)); !st) return st.error().wrap("send username");
  if (Status st = s.WriteEncrypted(c, asBytes(opts.password)); !st)
    return st.error().wrap("send password");
  auto auth = s.ReadEncrypted(c);
  if (!auth) return auth.error().wrap("read auth response");
  cs.authReply = text(*auth);
  if (cs.authReply.find("Authentication successful!") == std::string::npos) return cs;

  const std::string protocol = "PROTOCOL:" + opts.protocol;
  const std::string padding = "PADDING:" + std::to_string(opts.padding);
  if (Status st = s.WriteEncrypted(c, asBytes(protocol)); !st) return st.error();
  if (Status st = s.WriteEncrypted(c, asBytes(padding)); !st) return st.error();
  auto reply = s.ReadEncrypted(c);
  if (!reply) return reply.error().wrap("read negotiation response");
  cs.negotiationReply = text(*reply);

  int64_t size = opts.padding;
  std::istringstream lines(cs.negotiationReply);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kPad = "PADDING_ACCEPTED:";
    if (line.starts_with(kPad)) {
      const std::string v = line.substr(kPad.size());
      size = v == "LEGACY" ? 0 : std::stoll(v);
    }
  }
  cs.ready = cs.negotiationReply.find("READY_FOR_SHELL") != std::string::npos;
  if (!cs.ready) {
    c.setReadDeadline(deadlineIn(10s));
    auto more = s.ReadEncrypted(c);
    cs.ready = more && text(*more).find("READY_FOR_SHELL") != std::string::npos;
  }
  s.SetPaddingSize(size);
  c.setReadDeadline(std::nullopt);
  c.setWriteDeadline(std::nullopt);
  return cs;
}

Status ClientSession::send(std::string_view data) {
  auto n = session->WriteStream(*conn, asBytes(data));
  if (!n) return n.error();
  return {};
}

Result<std::string> ClientSession::readUntil(std::string_view needle,
                                             std::chrono::milliseconds timeout) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  conn->setReadDeadline(deadlineIn(timeout));
  for (;;) {
    auto n = session->ReadStream(*conn, buf);
    if (!n) {
      conn->setReadDeadline(std::nullopt);
      return n.error().wrap("output so far " +
                            std::string(got.size() > 400 ? got.substr(got.size() - 400) : got));
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (got.find(needle) != std::string::npos) {
      conn->setReadDeadline(std::nullopt);
      return got;
    }
  }
}

Status ClientSession::readToEnd(std::chrono::milliseconds timeout) {
  std::vector<uint8_t> buf(65536);
  conn->setReadDeadline(deadlineIn(timeout));
  for (;;) {
    auto n = session->ReadStream(*conn, buf);
    if (!n) {
      if (n.error().is(ErrorKind::EndOfStream)) return {};
      return n.error();
    }
  }
}

}  // namespace murl::server::testing
