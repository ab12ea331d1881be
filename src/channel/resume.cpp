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

void ResumeState::recordSent(std::span<const uint8_t> bytes) {
  std::lock_guard lock(m_mutex);
  m_sent += bytes.size();
  if (bytes.size() >= m_holdLimit) {
    m_held.assign(bytes.end() - static_cast<ptrdiff_t>(m_holdLimit), bytes.end());
  } else {
    m_held.insert(m_held.end(), bytes.begin(), bytes.end());
    if (m_held.size() > m_holdLimit) {
      m_held.erase(m_held.begin(),
                   m_held.begin() + static_cast<ptrdiff_t>(m_held.size() - m_holdLimit));
    }
  }
  m_heldBase = m_sent - m_held.size();
}

size_t ResumeState::recordSentBounded(std::span<const uint8_t> bytes) {
  std::lock_guard lock(m_mutex);
  const size_t room = m_holdLimit > m_held.size() ? m_holdLimit - m_held.size() : 0;
  const size_t n = std::min(room, bytes.size());
  m_held.insert(m_held.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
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
  if (received <= m_heldBase) return {};
  const uint64_t drop = received - m_heldBase;  // at most m_held.size(): received <= m_sent
  m_held.erase(m_held.begin(), m_held.begin() + static_cast<ptrdiff_t>(drop));
  m_heldBase = received;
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
  const size_t skip = static_cast<size_t>(from - m_heldBase);
  out.bytes.assign(m_held.begin() + static_cast<ptrdiff_t>(skip), m_held.end());
  return out;
}

uint64_t ResumeState::sentTotal() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

size_t ResumeState::held() const {
  std::lock_guard lock(m_mutex);
  return m_held.size();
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
