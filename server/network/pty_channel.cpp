#include "pty_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace murl::server {

PtyChannel::PtyChannel(int master, size_t readSize, size_t inputLimit)
    : m_master(master), m_toShell(inputLimit), m_buffer(readSize) {}

Result<PtyChannel::Read> PtyChannel::read(channel::ChannelOutput& out) {
  if (m_sourceEnded) return Read::Ended;
  for (;;) {
    const ssize_t n = ::read(m_master, m_buffer.data(), m_buffer.size());
    if (n > 0) {
      if (Status st = out.send({m_buffer.data(), static_cast<size_t>(n)}); !st) return st.error();
      return Read::Output;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Nothing;
    // A master side reads EIO (or an end) once the shell and every process
    // that held its terminal have closed it.
    if (n == 0 || errno == EIO) {
      m_sourceEnded = true;
      return Read::Ended;
    }
    return errorf("%s", std::strerror(errno));
  }
}

Status PtyChannel::onReadable(channel::ChannelOutput& out) {
  auto r = read(out);
  if (!r) return r.error();
  return {};
}

Status PtyChannel::onWritable() {
  if (!m_sinkOpen) return {};
  // A terminal that fails a write is gone; what the client sends after
  // that is read and dropped, so the socket never holds unread input.
  if (auto n = m_toShell.writeTo(m_master); !n) closeSink();
  return {};
}

Status PtyChannel::deliver(std::span<const uint8_t> bytes) {
  if (m_sinkOpen && !bytes.empty()) m_toShell.append(bytes);
  return {};
}

void PtyChannel::closeSink() {
  m_sinkOpen = false;
  m_toShell.consume(m_toShell.size());
}

}  // namespace murl::server
