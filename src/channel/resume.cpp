#include "channel/resume.h"

#include <algorithm>

namespace murl::channel {
namespace {

int lowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<ResumeTicket> deriveResumeTicket(std::span<const uint8_t> clientToServer,
                                        std::span<const uint8_t> serverToClient,
                                        const ConnKeyAgreement& agreement) {
  auto okm = deriveConnKeyV2Secret(clientToServer, serverToClient, agreement, kResumeInfo,
                                   kResumeIdSize + kResumeSecretSize);
  if (!okm) return okm.error().wrap("failed to derive the resume secret");
  ResumeTicket ticket;
  std::copy(okm->begin(), okm->begin() + kResumeIdSize, ticket.id.begin());
  ticket.secret.assign(okm->begin() + kResumeIdSize, okm->end());
  return ticket;
}

crypto::Sha256Digest resumeProof(std::span<const uint8_t> secret, const crypto::Sha256Digest& th) {
  std::vector<uint8_t> data(kResumeProofLabel.begin(), kResumeProofLabel.end());
  data.insert(data.end(), th.begin(), th.end());
  return crypto::hmacSha256(secret, data);
}

std::string resumeAnswerLine(const ConnKeyV2Answer& answer, const ResumeId& id) {
  std::string line = connKeyV2Line(answer);
  line.pop_back();  // the line feed
  return line + ":" + crypto::hexLower(id) + "\n";
}

Result<ResumeAnswer> parseResumeAnswerLine(std::span<const uint8_t> line) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.size() > kConnKeyV2MaxLineSize || !text.ends_with('\n')) {
    return Error("malformed forward-secret key line");
  }
  std::string_view body = text.substr(0, text.size() - 1);
  if (body.ends_with('\r')) body.remove_suffix(1);
  ResumeAnswer out;
  // "CONNKEY2:<nonce>:<key>:<features>" has three colons; a resume field
  // is a fourth.
  if (std::count(body.begin(), body.end(), ':') != 4) {
    auto parsed = parseConnKeyV2Line(line);
    if (!parsed) return parsed.error();
    out.answer = std::move(*parsed);
    return out;
  }
  const size_t colon = body.rfind(':');
  const std::string_view field = body.substr(colon + 1);
  if (field.size() != 2 * kResumeIdSize) return Error("malformed resume field");
  ResumeId id{};
  for (size_t i = 0; i < kResumeIdSize; ++i) {
    const int hi = lowerHex(field[2 * i]);
    const int lo = lowerHex(field[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("malformed resume field");
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::string base(body.substr(0, colon));
  base += '\n';
  auto parsed = parseConnKeyV2Line(asBytes(base));
  if (!parsed) return parsed.error();
  if (std::find(parsed->features.begin(), parsed->features.end(), kResumeFeature) ==
      parsed->features.end()) {
    return Error("resume field without the resume feature");
  }
  out.answer = std::move(*parsed);
  out.resume = id;
  return out;
}

ResumeState::ResumeState(size_t holdLimit) : m_holdLimit(holdLimit) {}

void ResumeState::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (m_chunks.empty() || m_chunks.back().size() + bytes.size() > kChunkSize) {
    if (m_spare.empty()) {
      m_chunks.emplace_back().reserve(std::max(bytes.size(), kChunkSize));
    } else {
      m_chunks.push_back(std::move(m_spare.back()));
      m_spare.pop_back();
    }
  }
  m_chunks.back().insert(m_chunks.back().end(), bytes.begin(), bytes.end());
  m_heldSize += bytes.size();
}

void ResumeState::dropOldest(size_t n) {
  n = std::min(n, m_heldSize);
  m_heldSize -= n;
  m_heldBase += n;
  while (n > 0) {
    const size_t left = m_chunks.front().size() - m_frontSkip;
    if (n < left) {
      m_frontSkip += n;
      return;
    }
    n -= left;
    // Kept for the next bytes while that stays within the hold limit: in
    // bulk output a chunk is dropped for each one filled, and a fresh
    // allocation each time, freed by the other task when the ACK comes,
    // cost the sender more than the copy.
    std::vector<uint8_t> chunk = std::move(m_chunks.front());
    m_chunks.pop_front();
    m_frontSkip = 0;
    if (m_spare.size() < kMaxSpareChunks && chunk.capacity() == kChunkSize &&
        (m_chunks.size() + m_spare.size() + 1) * kChunkSize <= m_holdLimit) {
      chunk.clear();
      m_spare.push_back(std::move(chunk));
    }
  }
}

void ResumeState::recordSent(std::span<const uint8_t> bytes) {
  std::lock_guard lock(m_mutex);
  m_sent += bytes.size();
  if (bytes.size() >= m_holdLimit) {
    // Only the newest m_holdLimit bytes can stay.
    m_chunks.clear();
    m_frontSkip = 0;
    m_heldSize = 0;
    bytes = bytes.last(m_holdLimit);
  }
  m_heldBase = m_sent - m_heldSize - bytes.size();
  append(bytes);
  if (m_heldSize > m_holdLimit) dropOldest(m_heldSize - m_holdLimit);
}

size_t ResumeState::recordSentBounded(std::span<const uint8_t> bytes) {
  std::lock_guard lock(m_mutex);
  const size_t room = m_holdLimit > m_heldSize ? m_holdLimit - m_heldSize : 0;
  const size_t n = std::min(room, bytes.size());
  append(bytes.first(n));
  m_sent += n;
  return n;
}

Status ResumeState::acknowledge(uint64_t received) {
  std::lock_guard lock(m_mutex);
  if (received > m_sent) {
    return errorf("acknowledgement of %llu bytes beyond the %llu sent",
                  static_cast<unsigned long long>(received),
                  static_cast<unsigned long long>(m_sent));
  }
  // At most m_heldSize: received <= m_sent.
  if (received > m_heldBase) dropOldest(static_cast<size_t>(received - m_heldBase));
  return {};
}

Result<ResumeState::Resend> ResumeState::resendFrom(uint64_t received) {
  std::lock_guard lock(m_mutex);
  if (received > m_sent) {
    return errorf("resume position %llu beyond the %llu bytes sent",
                  static_cast<unsigned long long>(received),
                  static_cast<unsigned long long>(m_sent));
  }
  Resend out;
  uint64_t from = received;
  if (from < m_heldBase) {
    out.lost = m_heldBase - from;
    from = m_heldBase;
  }
  size_t skip = static_cast<size_t>(from - m_heldBase) + m_frontSkip;
  out.bytes.reserve(m_heldSize - (skip - m_frontSkip));
  for (const std::vector<uint8_t>& chunk : m_chunks) {
    if (skip >= chunk.size()) {
      skip -= chunk.size();
      continue;
    }
    out.bytes.insert(out.bytes.end(), chunk.begin() + static_cast<ptrdiff_t>(skip), chunk.end());
    skip = 0;
  }
  return out;
}

uint64_t ResumeState::sentTotal() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

size_t ResumeState::held() const {
  std::lock_guard lock(m_mutex);
  return m_heldSize;
}

void ResumeState::recordReceived(size_t n) {
  std::lock_guard lock(m_mutex);
  m_received += n;
}

uint64_t ResumeState::receivedTotal() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

std::optional<uint64_t> ResumeState::takeAckDue(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_mutex);
  const uint64_t pending = m_received - m_acked;
  if (pending == 0) return std::nullopt;
  if (pending < kAckBytes && now - m_lastAck < kAckInterval) return std::nullopt;
  m_acked = m_received;
  m_lastAck = now;
  return m_received;
}

}  // namespace murl::channel
