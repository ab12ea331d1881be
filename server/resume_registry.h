// Sessions that may be resumed over a new connection. A session that
// agreed on resuming is listed here from its start to its end, attached to
// the connection serving it or detached (its connection lost). A new
// connection of the same user that proves the session's resume secret
// claims it: a detached session takes it at once; an attached one first
// loses its old connection (the client saw that link die before the server
// did), then takes the new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/net.h"
#include "channel/resume.h"
#include "util/error.h"
#include "util/fd.h"

namespace murl::server {

// A resuming connection, lent to the session's task until `finish()`.
struct ResumeHandover {
  channel::Conn* conn = nullptr;
  channel::EncryptedSession* session = nullptr;
  channel::FrameLink* link = nullptr;
  uint64_t clientReceived = 0;  // from the client's RESUME
  std::string from;             // the new peer, for the log

  void finish();
  // Waits for finish(); false when `deadline` passed first.
  bool waitDone(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
};

// One resumable session, owned by the task serving it.
class ResumableSession {
 public:
  ResumableSession(long long userIndex, const channel::ResumeTicket& ticket);

  // The connection now serving the session (nullptr: detached). A claim
  // closes it to take the session over.
  void attach(channel::Conn* conn);
  // Waits until a resume claims the session or `deadline` passes; the
  // claim's handover (cleared here), or nullptr.
  ResumeHandover* waitClaim(std::chrono::steady_clock::time_point deadline);
  // A claim that has not been taken yet, cleared.
  ResumeHandover* takeClaim();
  // Readable once a claim came (for poll(); -1 if it could not be made).
  int claimFd() const { return m_claimed.get(); }

 private:
  friend class ResumeRegistry;
  const long long m_userIndex;
  const channel::ResumeTicket& m_ticket;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  channel::Conn* m_attached = nullptr;
  ResumeHandover* m_claim = nullptr;
  UniqueFd m_claimed;  // an eventfd
};

class ResumeRegistry {
 public:
  void add(ResumableSession& session);
  // After remove() no claim reaches the session; one made just before is
  // left for takeClaim().
  void remove(ResumableSession& session);
  // Hands `handover` to session `id` when it belongs to `userIndex`,
  // `proof` is the resume proof over `th`, and no other resume is under
  // way. Otherwise nothing about the session changes, and the answer is an
  // error.
  Status claim(const channel::ResumeId& id, long long userIndex, std::span<const uint8_t> proof,
               const crypto::Sha256Digest& th, ResumeHandover& handover);
  // Takes back a claim on session `id` that its task has not taken yet:
  // true when it did (the claim is void, and the session is free for the
  // next one). False when the task has taken it (it now answers it and
  // calls finish()) or the session has left the registry (its task takes
  // the claim as it ends, and finishes it).
  bool withdraw(const channel::ResumeId& id, ResumeHandover& handover);
  size_t size() const;

 private:
  mutable std::mutex m_mutex;
  std::map<channel::ResumeId, ResumableSession*> m_sessions;
};

}  // namespace murl::server
