// Detached sessions waiting to be resumed. A session whose connection is
// lost without an orderly end stays with the task that served it (so it
// keeps counting toward the session limit) and parks here; a new
// connection of the same user that proves the session's resume secret
// claims it and hands its connection over to that task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/net.h"
#include "channel/resume.h"
#include "util/error.h"

namespace murl::server {

// A resuming connection, lent to the parked session's task until `done`.
struct ResumeHandover {
  channel::Conn* conn = nullptr;
  channel::EncryptedSession* session = nullptr;
  channel::FrameLink* link = nullptr;
  uint64_t clientReceived = 0;  // from the client's RESUME
  std::string from;             // the new peer, for the log

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  void waitDone() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

// One detached session as the registry knows it.
struct ParkedSession {
  long long userIndex = 0;
  const channel::ResumeTicket* ticket = nullptr;

  // Set (under the registry's lock) when a resume claims the session.
  std::mutex mutex;
  std::condition_variable cv;
  ResumeHandover* handover = nullptr;
};

class ResumeRegistry {
 public:
  void park(ParkedSession& session);
  // Takes the session out unless a resume claimed it first (false then:
  // its handover is set).
  bool unpark(ParkedSession& session);
  // Hands `handover` to the detached session `id` when it belongs to
  // `userIndex` and `proof` is the resume proof over `th`. Otherwise the
  // session (if any) stays parked, untouched, and the answer is an error.
  Status claim(const channel::ResumeId& id, long long userIndex, std::span<const uint8_t> proof,
               const crypto::Sha256Digest& th, ResumeHandover& handover);
  size_t parked() const;

 private:
  mutable std::mutex m_mutex;
  std::map<channel::ResumeId, ParkedSession*> m_parked;
};

}  // namespace murl::server
