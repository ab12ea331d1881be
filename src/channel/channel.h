// What a session loop drives for one stream of bytes between a local
// descriptor pair (a terminal, a pty, a command's pipes) and the peer. The
// loop asks each channel what it wants to wait for, polls once, then lets
// the channel handle what became ready; only the loop talks to the link.
// Back-pressure runs end to end: a channel reads its source only while the
// session's outbound queue has room, and the loop reads the link only
// while the channel that takes the bytes has room for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace murl::channel {

// Where a channel's bytes for the peer go: the session's outbound queue.
class ChannelOutput {
 public:
  virtual ~ChannelOutput() = default;
  virtual bool hasRoom() const = 0;
  virtual Status send(std::span<const uint8_t> bytes) = 0;
};

class Channel {
 public:
  virtual ~Channel() = default;

  // The descriptors the loop polls for this channel: the source of the
  // bytes for the peer and the sink of the peer's bytes (the same for a
  // pty master; -1 when there is none).
  virtual int sourceFd() const = 0;
  virtual int sinkFd() const = 0;
  // Whether to poll the source (it has not ended; the loop adds the
  // outbound room) and the sink (peer bytes wait for it).
  virtual bool wantsRead() const = 0;
  virtual bool wantsWrite() const = 0;
  // The source is readable (or hung up): one read, handed to `out`.
  virtual Status onReadable(ChannelOutput& out) = 0;
  // The sink takes bytes: writes what it takes now.
  virtual Status onWritable() = 0;

  // Whether bytes from the peer still fit; the loop stops reading the link
  // while they do not.
  virtual bool hasRoom() const = 0;
  // Bytes from the peer, queued for the sink.
  virtual Status deliver(std::span<const uint8_t> bytes) = 0;
  // The source has ended and everything for the sink is written.
  virtual bool ended() const = 0;
};

// A bounded byte queue: what waits for a non-blocking descriptor.
class ByteQueue {
 public:
  explicit ByteQueue(size_t limit) : m_limit(limit) {}
  bool hasRoom() const { return size() < m_limit; }
  size_t size() const { return m_bytes.size() - m_pos; }
  bool empty() const { return size() == 0; }
  size_t limit() const { return m_limit; }
  // Appends; the caller checks hasRoom() first, and one append past the
  // limit is all it can add.
  void append(std::span<const uint8_t> bytes);
  // Writes what `fd` takes now: the count written, 0 when it took nothing.
  Result<size_t> writeTo(int fd);
  std::span<const uint8_t> front() const { return {m_bytes.data() + m_pos, size()}; }
  void consume(size_t n);

 private:
  size_t m_limit;
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
};

// A channel over one non-blocking descriptor that is both source and sink
// (a pty master, a socket in tests): reads up to `readChunk` bytes at a
// time, keeps at most `limit` bytes from the peer.
class FdChannel : public Channel {
 public:
  FdChannel(int fd, size_t limit, size_t readChunk = 16384);

  int sourceFd() const override { return m_fd; }
  int sinkFd() const override { return m_fd; }
  bool wantsRead() const override { return !m_sourceEnded; }
  bool wantsWrite() const override { return !m_toSink.empty(); }
  Status onReadable(ChannelOutput& out) override;
  Status onWritable() override;
  bool hasRoom() const override { return m_toSink.hasRoom(); }
  Status deliver(std::span<const uint8_t> bytes) override;
  bool ended() const override { return m_sourceEnded && m_toSink.empty(); }
  size_t queued() const { return m_toSink.size(); }

 private:
  int m_fd;
  ByteQueue m_toSink;
  std::vector<uint8_t> m_buffer;
  bool m_sourceEnded = false;
};

}  // namespace murl::channel
