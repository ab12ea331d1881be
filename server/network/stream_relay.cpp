#include "stream_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace murl::server {
namespace {

// A one-way wake-up between the two tasks of a session, usable in poll().
struct WakePipe {
  UniqueFd r;
  UniqueFd w;

  static Result<WakePipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errorf("pipe: %s", std::strerror(errno));
    return WakePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
  void signal() const {
    const char c = 1;
    (void)!::write(w.get(), &c, 1);
  }
};

// Largest payload one stream read can deliver: P - 2 bytes of a padded packet
// (P at most 65537) or a legacy message.
constexpr size_t kInboundBuffer = 65536;
// PINGs received and not yet answered, at most.
constexpr size_t kMaxPendingPongs = 64;
// One read of shell output; larger reads rarely come from a pseudo-terminal.
constexpr size_t kOutboundBuffer = 16384;
// How often the output side looks whether the shell has exited while its
// terminal stays open (a background job may hold the terminal).
constexpr auto kReapInterval = std::chrono::milliseconds(250);
// How long a session whose shell has exited waits for the client to close.
// Generous: the client may still send (an acknowledgement, keys typed as the
// shell ended), and closing with its bytes unread would reset the
// connection, which can destroy the CLOSE the client has not read yet.
constexpr int kLingerMillis = 10000;

// Writes everything to the non-blocking terminal master, waiting for room.
// False when the terminal is gone or the session is stopping.
bool writeToTerminal(int master, std::span<const uint8_t> data, int stopFd) {
  while (!data.empty()) {
    const ssize_t n = ::write(master, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{master, POLLOUT, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A pseudo-terminal hands its output over at most this many bytes a read.
constexpr size_t kPtyChunk = 4095;
// How long a shell whose terminal has closed may take to be reaped before
// the session ends without its status.
constexpr auto kStatusWait = std::chrono::seconds(1);

// How long the output side waits, once a send found the client gone, for the
// input side to read that end itself. Its read returns at once then (the
// socket has the peer's reset or end of stream); the bound only keeps a
// session from hanging should it not.
constexpr int kPeerEndMillis = 1000;

// A send that failed because the client's side of the connection is gone:
// reset, or a broken pipe once the peer's reset has come in.
bool peerEnded(const Error& error) {
  return error.is(ErrorKind::Reset) || error.is(ErrorKind::EndOfStream) ||
         error.message().find("broken pipe") != std::string::npos;
}

// Whether the shell has ended, waiting for the answer.
bool reapIfExited(ShellHandle& shell) {
  shell.askStatus();
  shell.takeReport();
  return shell.ended();
}

}  // namespace

Result<ControlStart> readControlStart(channel::FrameLink& link, std::chrono::milliseconds wait) {
  ControlStart start;
  start.terminal.term = kDefaultTerm;
  channel::Conn& conn = link.conn();
  conn.setReadDeadline(std::chrono::steady_clock::now() + wait);
  for (;;) {
    auto frame = link.receive();
    if (!frame) {
      if (frame.error().is(ErrorKind::Timeout)) break;  // no WINSZ: the default size
      conn.setReadDeadline(std::nullopt);
      return frame.error();
    }
    const channel::Frame& f = *frame;
    if (f.ignored) continue;
    bool done = false;
    switch (f.type) {
      case channel::FrameType::Term:
        start.terminal.term.assign(f.data.begin(), f.data.end());
        break;
      case channel::FrameType::WindowSize:
        start.terminal.rows = f.windowSize.rows;
        start.terminal.cols = f.windowSize.cols;
        start.terminal.width = f.windowSize.width;
        start.terminal.height = f.windowSize.height;
        done = true;
        break;
      case channel::FrameType::Data:
        start.earlyInput.insert(start.earlyInput.end(), f.data.begin(), f.data.end());
        // The client fills this faster than any wait ends: bounded, and the
        // shell then takes the rest through its terminal, at its own pace.
        done = start.earlyInput.size() >= kMaxEarlyInput;
        break;
      case channel::FrameType::Close:
        start.clientClosed = true;
        done = true;
        break;
      case channel::FrameType::Ping:
        (void)link.sendPong(f.token);
        break;
      default:
        break;
    }
    if (done) break;
  }
  conn.setReadDeadline(std::nullopt);
  return start;
}

size_t outboundReadSize(int64_t paddingSize, bool control) {
  const int64_t overhead = control ? 3 : 2;
  if (paddingSize <= overhead) return kOutboundBuffer;
  const size_t payload = static_cast<size_t>(paddingSize - overhead);
  if (payload >= kPtyChunk) return std::min(payload, kOutboundBuffer);
  return kPtyChunk / payload * payload;
}

RelayOutcome relayStream(channel::Conn& conn, channel::EncryptedSession& session,
                         ShellHandle& shell, channel::FrameLink* control,
                         std::span<const uint8_t> earlyInput, channel::ResumeState* resume,
                         int takeover, std::chrono::milliseconds sendLimit) {
  RelayOutcome out;
  auto clientGone = WakePipe::make();
  auto stop = WakePipe::make();
  auto ackWake = WakePipe::make();
  if (!clientGone || !stop || !ackWake) {
    out.reason = "cannot create wake-up pipes";
    conn.close();
    shell.terminate();
    return out;
  }

  // Client to shell. The task keeps reading after the terminal is gone, so
  // that the socket never holds unread input when it is closed (which would
  // reset the connection and could destroy output the client has not read).
  std::atomic<uint64_t> fromClient{0};
  std::string inboundEnd;
  // Set, after inboundEnd, before the inbound task closes the connection: a
  // send that fails after that failed because the client's side ended, and
  // the inbound reason is the one to report.
  std::atomic<bool> inboundEnded{false};
  // Frames the input side found due, for the output side to send: this
  // task (the relay's output side) is the connection's one writer, so the
  // input side never waits on a send, and a client that stops reading while
  // it writes cannot stall both. Only the latest ACK matters; every PING
  // gets its PONG, and a client that sends PINGs faster than it reads the
  // answers waits for room, as for room in the terminal.
  std::atomic<uint64_t> ackDue{0};
  std::mutex pongMutex;
  std::condition_variable pongRoom;
  std::deque<uint64_t> pongsDue;  // under pongMutex
  bool outputOver = false;        // under pongMutex: no PONG is sent any more
  // Whether the client's end leaves the session resumable: not after its
  // CLOSE, nor after a frame that broke the rules.
  std::atomic<bool> resumable{resume != nullptr};
  // Client frames to the shell: the session-control form of the task below.
  const auto inboundFrames = [&] {
    bool terminalOpen = writeToTerminal(shell.master(), earlyInput, stop->r.get());
    if (resume != nullptr) resume->recordReceived(earlyInput.size());
    for (;;) {
      auto frame = control->receive();
      if (!frame) {
        inboundEnd = frame.error().is(ErrorKind::EndOfStream)
                         ? "client closed the connection without an orderly end"
                         : "client stream: " + frame.error().message();
        // A frame that breaks the rules ends the session: a client that
        // sends one cannot be trusted with what it would resume. A damaged
        // packet is a lost link (kind OutOfStep) and leaves it resumable.
        if (frame.error().message().starts_with("invalid control frame")) resumable = false;
        break;
      }
      const channel::Frame& f = *frame;
      if (f.ignored) continue;
      if (f.type == channel::FrameType::Close) {
        inboundEnd = "client ended the session";
        resumable = false;
        break;
      }
      if (f.type == channel::FrameType::Ack && resume != nullptr) {
        if (Status st = resume->acknowledge(f.count); !st) {
          inboundEnd = "client stream: " + st.error().message();
          resumable = false;
          break;
        }
        continue;
      }
      switch (f.type) {
        case channel::FrameType::Data:
          fromClient.fetch_add(f.data.size(), std::memory_order_relaxed);
          if (terminalOpen && !f.data.empty()) {
            terminalOpen = writeToTerminal(shell.master(), f.data, stop->r.get());
          }
          if (resume != nullptr) {
            resume->recordReceived(f.data.size());
            if (auto due = resume->takeAckDue(std::chrono::steady_clock::now())) {
              ackDue.store(*due, std::memory_order_relaxed);
              ackWake->signal();
            }
          }
          break;
        case channel::FrameType::WindowSize:
          (void)shell.resize(f.windowSize);
          break;
        case channel::FrameType::Ping: {
          std::unique_lock lock(pongMutex);
          pongRoom.wait(lock, [&] { return pongsDue.size() < kMaxPendingPongs || outputOver; });
          if (!outputOver) pongsDue.push_back(f.token);
          ackWake->signal();
          break;
        }
        default:  // TERM once the shell runs, PONG: nothing to do
          break;
      }
    }
    inboundEnded.store(true, std::memory_order_release);
    conn.close();
    clientGone->signal();
  };
  const auto inboundTask = [&] {
    if (control != nullptr) {
      inboundFrames();
      return;
    }
    std::vector<uint8_t> buf(kInboundBuffer);
    bool terminalOpen = true;
    for (;;) {
      auto n = session.ReadStream(conn, buf);
      if (!n) {
        inboundEnd = n.error().is(ErrorKind::EndOfStream) ? "client closed the connection"
                                                          : "client stream: " + n.error().message();
        break;
      }
      fromClient.fetch_add(*n, std::memory_order_relaxed);
      if (terminalOpen && *n > 0) {
        terminalOpen = writeToTerminal(shell.master(), {buf.data(), *n}, stop->r.get());
      }
    }
    inboundEnded.store(true, std::memory_order_release);
    conn.close();
    clientGone->signal();
  };
  // At the process limit the task cannot start: that ends this session only.
  std::thread inbound;
  try {
    inbound = std::thread(inboundTask);
  } catch (const std::system_error& e) {
    out.reason = std::string("cannot start the input task: ") + e.what();
    conn.close();
    shell.terminate();
    return out;
  }

  // Shell to client, on this task.
  enum class End { ShellExited, ClientGone, SendFailed, TerminalError, TakenOver };
  End end = End::ShellExited;
  std::string detail;
  // The last failed send found the client gone rather than slow.
  bool sendFoundPeerGone = false;
  std::array<uint8_t, kOutboundBuffer> buf{};
  // The padding size is settled before the stream starts.
  const size_t readSize = outboundReadSize(session.GetPaddingSize(), control != nullptr);
  const auto forward = [&](size_t n) {
    if (control != nullptr) {
      if (resume != nullptr) resume->recordSent({buf.data(), n});
      if (auto st = control->sendData({buf.data(), n}); !st) {
        detail = st.error().message();
        sendFoundPeerGone = peerEnded(st.error());
        return false;
      }
    } else {
      // This task is the connection's one writer: the deadline is its own.
      conn.setWriteDeadline(sendLimit.count() > 0
                                ? channel::Deadline(std::chrono::steady_clock::now() + sendLimit)
                                : channel::Deadline(std::nullopt));
      if (auto w = session.WriteStream(conn, {buf.data(), n}); !w) {
        detail = w.error().message();
        sendFoundPeerGone = peerEnded(w.error());
        return false;
      }
    }
    out.bytesToClient += n;
    return true;
  };
  // Sends what the terminal still holds after the shell has exited.
  const auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(shell.master(), buf.data(), readSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !forward(static_cast<size_t>(n))) return;
    }
  };

  auto nextReapCheck = std::chrono::steady_clock::now() + kReapInterval;
  for (;;) {
    pollfd fds[4] = {{shell.master(), POLLIN, 0},
                     {clientGone->r.get(), POLLIN, 0},
                     {ackWake->r.get(), POLLIN, 0},
                     {takeover, POLLIN, 0}};
    const int r = ::poll(fds, 4, static_cast<int>(kReapInterval.count()));
    if (r > 0 && fds[3].revents != 0) {
      // A resume claimed the session: whatever this link is doing, it ends
      // now (the input side may be blocked writing to the terminal, where
      // closing the connection does not reach it).
      end = End::TakenOver;
      break;
    }
    if (r > 0 && fds[2].revents != 0) {
      char drained[64];
      while (::read(ackWake->r.get(), drained, sizeof drained) > 0) {
      }
      std::deque<uint64_t> pongs;
      {
        std::lock_guard lock(pongMutex);
        pongs.swap(pongsDue);
      }
      pongRoom.notify_all();
      for (const uint64_t token : pongs) (void)control->sendPong(token);
      if (const uint64_t due = ackDue.exchange(0, std::memory_order_relaxed); due > 0) {
        (void)control->sendFrame(channel::encodeAck(due));
      }
    }
    if (r < 0 && errno != EINTR) {
      end = End::TerminalError;
      detail = std::strerror(errno);
      break;
    }
    if (r > 0 && fds[1].revents != 0) {
      end = End::ClientGone;
      break;
    }
    if (r > 0 && fds[0].revents != 0) {
      const ssize_t n = ::read(shell.master(), buf.data(), readSize);
      if (n > 0) {
        if (!forward(static_cast<size_t>(n))) {
          // The client went away: whichever side noticed first, the session
          // ends for the client's reason. A send that failed otherwise (the
          // client stopped reading) is the session's own end.
          end = inboundEnded.load(std::memory_order_acquire) || sendFoundPeerGone ? End::ClientGone
                                                                                  : End::SendFailed;
          break;
        }
      } else if (n == 0 || errno == EIO) {
        // Every holder of the terminal's slave side has closed it.
        end = End::ShellExited;
        break;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end = End::TerminalError;
        detail = std::strerror(errno);
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextReapCheck) {
      nextReapCheck = now + kReapInterval;
      if (reapIfExited(shell)) {
        drain();
        end = End::ShellExited;
        break;
      }
    }
  }

  {
    std::lock_guard lock(pongMutex);
    outputOver = true;
  }
  pongRoom.notify_all();  // frees the inbound task from a wait for PONG room
  stop->signal();         // and from a blocked terminal write
  if (end == End::ClientGone) {
    // When a send found the client gone first, the input side is about to
    // read the same end: how the client left (an orderly close, a reset) is
    // its account, so it reads it before the connection is closed under it.
    pollfd fd = {clientGone->r.get(), POLLIN, 0};
    while (::poll(&fd, 1, kPeerEndMillis) < 0 && errno == EINTR) {
    }
  }
  if ((end == End::ClientGone || end == End::SendFailed || end == End::TakenOver) &&
      resume != nullptr) {
    conn.close();
    inbound.join();
    if (resumable || end == End::TakenOver) {
      out.detached = true;
      out.bytesFromClient = fromClient.load();
      out.reason = end == End::ClientGone  ? inboundEnd
                   : end == End::TakenOver ? "taken over by a resume"
                                           : "send to client failed: " + detail;
      return out;
    }
  }
  if (end == End::ShellExited && control != nullptr) {
    // The terminal closes as the shell exits; its status follows a moment later.
    const auto giveUp = std::chrono::steady_clock::now() + kStatusWait;
    while (!reapIfExited(shell) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (const auto status = shell.exitStatus()) (void)control->sendExit(*status);
    (void)control->sendClose();
  }
  if (end == End::ShellExited) {
    // The output is sent; end our direction and give the client a moment to
    // read it and close its side before the connection is torn down.
    (void)conn.shutdownWrite();
    pollfd fd = {clientGone->r.get(), POLLIN, 0};
    while (::poll(&fd, 1, kLingerMillis) < 0 && errno == EINTR) {
    }
  }
  conn.close();
  if (inbound.joinable()) inbound.join();
  shell.terminate();

  out.bytesFromClient = fromClient.load();
  switch (end) {
    case End::ShellExited:
      out.reason = "shell ended (" + shell.describeStatus() + ")";
      break;
    case End::ClientGone:
      out.reason = inboundEnd;
      break;
    case End::SendFailed:
      out.reason = "send to client failed: " + detail;
      break;
    case End::TerminalError:
      out.reason = "terminal error: " + detail;
      break;
    case End::TakenOver:
      out.reason = "taken over by a resume";
      break;
  }
  return out;
}

}  // namespace murl::server
