#include "knock_message.h"

#include <charconv>

namespace murl::server {
namespace {

// Splits off the next line (without its line feed); false when no line feed remains.
bool nextLine(std::string_view& rest, std::string_view& line) {
  const size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  return true;
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool takePrefix(std::string_view line, std::string_view prefix, std::string_view& value) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  value = line.substr(prefix.size());
  return true;
}

}  // namespace

Result<KnockMessage> parseKnockMessage(std::string_view message) {
  if (message.size() > kMaxKnockMessage) return errorf("knock message too long");
  std::string_view rest = message;
  std::string_view line;
  std::string_view value;
  KnockMessage out;

  if (!nextLine(rest, line) || !takePrefix(line, "USER:", value)) {
    return errorf("knock message lacks the USER line");
  }
  out.user = std::string(value);

  if (!nextLine(rest, line) || !takePrefix(line, "USER-INDEX:", value)) {
    return errorf("knock message lacks the USER-INDEX line");
  }
  int64_t index = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
  if (value.empty() || value.front() == '0' || value.front() == '-' || ec != std::errc() ||
      end != value.data() + value.size() || index < 1 || index > 999) {
    return errorf("knock message has a bad user index");
  }
  out.userIndex = index;

  if (!nextLine(rest, line) || !takePrefix(line, "SHELL:", value)) {
    return errorf("knock message lacks the SHELL line");
  }
  out.shell = std::string(value);

  for (size_t i = 0; i < kKnockHashLines; ++i) {
    if (!nextLine(rest, line)) return errorf("knock message has %zu hash lines, expected 12", i);
    if (!isLowerHex64(line))
      return errorf("knock hash line %zu is not 64 lower-case hex digits", i + 1);
    out.hashes.emplace_back(line);
  }
  if (!rest.empty()) return errorf("knock message has bytes after the last hash line");
  return out;
}

privsep::Writer encodeKnockFields(const KnockMessage& knock) {
  privsep::Writer w(privsep::Type::Knock);
  w.u64(static_cast<uint64_t>(knock.userIndex)).str(knock.user).str(knock.shell);
  w.u8(static_cast<uint8_t>(knock.hashes.size()));
  for (const std::string& h : knock.hashes) w.str(h);
  return w;
}

Result<KnockMessage> parseKnockFields(const privsep::Message& m) {
  privsep::Reader rd(m.body);
  KnockMessage k;
  k.userIndex = static_cast<int64_t>(rd.u64());
  k.user = rd.str(kMaxKnockMessage);
  k.shell = rd.str(kMaxKnockMessage);
  const size_t count = rd.u8();
  for (size_t i = 0; i < count && i < kKnockHashLines; ++i) k.hashes.push_back(rd.str(64));
  if (m.type != privsep::Type::Knock || !rd.done() || count != kKnockHashLines) {
    return Error("malformed knock from its process");
  }
  return k;
}

}  // namespace murl::server
