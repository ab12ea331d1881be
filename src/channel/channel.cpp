#include "channel/channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace murl::channel {

void ByteQueue::append(std::span<const uint8_t> bytes) {
  if (m_pos > 0 && m_pos >= m_bytes.size() / 2) {
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos));
    m_pos = 0;
  }
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

void ByteQueue::consume(size_t n) {
  m_pos += n;
  if (m_pos >= m_bytes.size()) {
    m_bytes.clear();
    m_pos = 0;
  }
}

Result<size_t> ByteQueue::writeTo(int fd) {
  size_t total = 0;
  while (!empty()) {
    const ssize_t n = ::write(fd, m_bytes.data() + m_pos, size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    consume(static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  return total;
}

FdChannel::FdChannel(int fd, size_t limit, size_t readChunk)
    : m_fd(fd), m_toSink(limit), m_buffer(readChunk) {}

Status FdChannel::onReadable(ChannelOutput& out) {
  const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    // A pty master reads EIO once the other side is gone: its end.
    if (errno == EIO) {
      m_sourceEnded = true;
      return {};
    }
    return Error(std::string("read: ") + std::strerror(errno));
  }
  if (n == 0) {
    m_sourceEnded = true;
    return {};
  }
  return out.send(std::span<const uint8_t>(m_buffer.data(), static_cast<size_t>(n)));
}

Status FdChannel::onWritable() {
  auto n = m_toSink.writeTo(m_fd);
  if (!n) return n.error();
  return {};
}

Status FdChannel::deliver(std::span<const uint8_t> bytes) {
  m_toSink.append(bytes);
  return {};
}

}  // namespace murl::channel
