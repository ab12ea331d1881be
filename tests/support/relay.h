// A TCP relay on loopback between a client and a server, as a hostile
// network sees the connection: it records both directions and may alter the
// server's first line on its way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel/channel_test_support.h"
#include "channel/net.h"

namespace murl::testsupport {

using namespace std::chrono_literals;

inline constexpr auto kRelayPatience = 20s;  // generous: the machine may be slow and loaded

// Forwards one connection to `target` in both directions and keeps a copy
// of what each side sent. Either side's end is passed on as a half-close.
// With `editModeLine`, the server's first line (line feed included) is
// passed through it on its way to the client, as a hostile network might.
class Relay {
 public:
  using Edit = std::function<std::string(std::string)>;
  explicit Relay(std::string target, Edit editModeLine = nullptr)
      : m_target(std::move(target)), m_edit(std::move(editModeLine)) {
    m_accept = std::thread([this] {
      m_client = m_listener.accept(kRelayPatience);
      if (!m_client) return;
      auto server = channel::Conn::dial(m_target, 5s);
      if (!server) {
        m_client->close();
        return;
      }
      m_server = std::move(*server);
      m_up = std::thread([this] { pump(*m_client, *m_server, true); });
      m_down = std::thread([this] { pump(*m_server, *m_client, false); });
    });
  }
  ~Relay() {
    m_stopping = true;
    m_accept.join();
    if (m_client) m_client->close();
    if (m_server) m_server->close();
    if (m_up.joinable()) m_up.join();
    if (m_down.joinable()) m_down.join();
  }
  std::string address() const { return m_listener.address(); }
  // Everything the client sent so far (and the server, below).
  std::string clientBytes() {
    std::lock_guard lock(m_mu);
    return m_sent;
  }
  std::string serverBytes() {
    std::lock_guard lock(m_mu);
    return m_received;
  }
  // Whether the client has ended its sending direction.
  bool clientDone() const { return m_clientDone.load(); }
  // From now on nothing is forwarded and nothing closed, as on a link that
  // went dead without a word.
  void stall() { m_stalled = true; }
  // Flips one bit of the next packet that passes in one direction, as a
  // link that damages a packet without losing a byte: the last byte of the
  // next chunk of at least 18 bytes (one frame's tag, in either stream form:
  // every frame is at least a tag and two bytes, and a sender writes a frame
  // whole or a legacy length on its own).
  void damageNext(bool fromClient) { (fromClient ? m_damageUp : m_damageDown) = true; }
  // Whether a damage asked for has yet to be done.
  bool damagePending(bool fromClient) const {
    return (fromClient ? m_damageUp : m_damageDown).load();
  }

 private:
  void pump(channel::Conn& from, channel::Conn& to, bool fromClient) {
    uint8_t buf[16384];
    if (!fromClient && m_edit) {
      channel::LineReader reader(from);
      auto line = reader.readLine();
      if (line) {
        std::lock_guard lock(m_mu);
        m_received += *line;
      }
      if (!line || !to.writeAll(asBytes(m_edit(*line)))) {
        (void)to.shutdownWrite();
        return;
      }
    }
    for (;;) {
      auto n = from.read(buf);
      if (!n) break;
      while (m_stalled && !m_stopping) std::this_thread::sleep_for(20ms);
      if (m_stalled) break;
      if (std::atomic<bool>& damage = fromClient ? m_damageUp : m_damageDown; *n >= 18 && damage) {
        buf[*n - 1] ^= 0x01;
        damage = false;
      }
      {
        std::lock_guard lock(m_mu);
        (fromClient ? m_sent : m_received).append(reinterpret_cast<const char*>(buf), *n);
      }
      if (!to.writeAll({buf, *n})) break;
    }
    (void)to.shutdownWrite();
    if (fromClient) m_clientDone = true;
  }

  std::string m_target;
  Edit m_edit;
  channel::testing::Listener m_listener;
  std::unique_ptr<channel::Conn> m_client, m_server;
  std::thread m_accept, m_up, m_down;
  std::mutex m_mu;
  std::string m_sent, m_received;
  std::atomic<bool> m_clientDone{false};
  std::atomic<bool> m_stalled{false};
  std::atomic<bool> m_damageUp{false};
  std::atomic<bool> m_damageDown{false};
  std::atomic<bool> m_stopping{false};
};

}  // namespace murl::testsupport
