// The session's terminal as one channel of the session loop: the shell's
// output is its source, the client's keystrokes go to its sink, and both
// are the terminal's master side, which is non-blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "channel/channel.h"
#include "util/error.h"

namespace murl::server {

class PtyChannel final : public channel::Channel {
 public:
  // `readSize`: the most shell output one read takes; `inputLimit`: the most
  // keystrokes kept for a shell that does not take them yet.
  PtyChannel(int master, size_t readSize, size_t inputLimit);

  int sourceFd() const override { return m_master; }
  int sinkFd() const override { return m_master; }
  bool wantsRead() const override { return !m_sourceEnded; }
  bool wantsWrite() const override { return m_sinkOpen && !m_toShell.empty(); }
  Status onReadable(channel::ChannelOutput& out) override;
  Status onWritable() override;
  // Once the terminal takes nothing more, keystrokes are dropped: there is
  // always room for them then.
  bool hasRoom() const override { return !m_sinkOpen || m_toShell.hasRoom(); }
  Status deliver(std::span<const uint8_t> bytes) override;
  bool ended() const override { return m_sourceEnded && !wantsWrite(); }

  // What one read found: output (handed on), nothing for now, or the
  // terminal's end (every holder of its other side has closed it).
  enum class Read { Output, Nothing, Ended };
  Result<Read> read(channel::ChannelOutput& out);
  bool sourceEnded() const { return m_sourceEnded; }
  // The shell is gone: what it was not given is dropped, and no more is kept.
  void closeSink();

 private:
  const int m_master;
  channel::ByteQueue m_toShell;
  std::vector<uint8_t> m_buffer;
  bool m_sourceEnded = false;
  bool m_sinkOpen = true;
};

}  // namespace murl::server
