// TCP connections with deadlines, over POSIX sockets.
//
// Error texts follow the conventions callers match on: "EOF" (kind
// EndOfStream) for a clean end, "unexpected EOF" (UnexpectedEof) for an end
// inside a fixed-size read, "i/o timeout" (Timeout), "use of closed network
// connection" (Closed), "connection reset by peer" (Reset).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/fd.h"

namespace murl::channel {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Conn {
 public:
  // Resolves and connects "host:port"; without a timeout the system's
  // connect time-out applies.
  static Result<std::unique_ptr<Conn>> dial(std::string_view hostPort,
                                            std::optional<std::chrono::milliseconds> timeout);
  // Takes ownership of a connected socket (server side, tests).
  static std::unique_ptr<Conn> adopt(UniqueFd fd);
  ~Conn();

  // Reads at least one byte, at most buf.size(). End of stream is an
  // EndOfStream error, never a zero count.
  Result<size_t> read(std::span<uint8_t> buf);
  // Like read, but leaves the bytes in the socket for the next read.
  Result<size_t> peek(std::span<uint8_t> buf);
  // Fills buf completely: EndOfStream when the stream ended before the first
  // byte, UnexpectedEof when it ended inside.
  Status readFull(std::span<uint8_t> buf);
  // Writes all bytes (one send as far as the kernel takes it). With
  // `more`, the caller's next write follows at once: the kernel may hold
  // these bytes back to put both in one segment (MSG_MORE), so the peer
  // wakes once for both. The next write without `more` sends them all.
  Status writeAll(std::span<const uint8_t> data, bool more = false);

  // One send of as much of `data` as the socket takes now, never waiting:
  // 0 when it takes nothing. For an event loop that polls for room itself.
  Result<size_t> writeSome(std::span<const uint8_t> data);
  // Whether reads wait for data (the default). Without waiting, a read that
  // finds nothing fails at once with a Timeout error ("no data yet"), which
  // stream readers already treat as "come back later", keeping any part of
  // a frame already received.
  void setReadsWait(bool wait);

  void setReadDeadline(Deadline d);
  void setWriteDeadline(Deadline d);
  Status shutdownWrite();
  // Thread-safe and idempotent: wakes any blocked reader or writer, which
  // then fail with Closed. The descriptor itself is released by the destructor.
  void close();
  bool closed() const;

  int fd() const;
  std::string remoteAddress() const;  // "ip:port"; empty when unknown

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Splits "host:port" by the usual rules: "[v6]:port" accepted, a port is
// required, the port may be a number or a service name.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort);

// Line reader over a connection (4096 bytes of buffer). It never consumes
// bytes past the line feed (it peeks first), so a different reader can take
// over the connection after any line without losing data.
class LineReader {
 public:
  explicit LineReader(Conn& conn, size_t capacity = 4096);
  // One line up to and including the line feed. A line longer than the
  // buffer, or an end of stream before the line feed, is an error.
  Result<std::string> readLine();
  // Bytes read past the last line: always empty, kept for callers that
  // hand such bytes on.
  std::span<const uint8_t> buffered() const;

 private:
  Conn& m_conn;
  std::string m_buf;
  size_t m_capacity;
};

}  // namespace murl::channel
