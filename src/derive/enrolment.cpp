#include "derive/enrolment.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace murl::derive {
namespace {

using Json = nlohmann::json;

constexpr size_t kHashDigits = 64;
constexpr size_t kKeyBytes = 32;
constexpr size_t kMaxUsername = 256;
constexpr int64_t kMinServerIndex = 1000;
constexpr int64_t kMaxServerIndex = 9999999;
constexpr int64_t kMinUserIndex = 1;
constexpr int64_t kMaxUserIndex = 999;

bool isLowerHex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int hexValue(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

void appendHex(SecretString& out, std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

// Printable ASCII that needs no escape in a JSON string.
bool isPlain(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// --- keeping the secrets away from the JSON parser -------------------------
//
// The parser copies every token into buffers of its own that it frees
// without a wipe. So it never sees a string value: a first pass moves each
// value literal into wiping storage and leaves its index, quoted, in its
// place; the parser then checks the structure and the readers look the
// index up. Member names stay in the text (they are not secret). Literals
// with escapes or bytes outside printable ASCII are refused here, which the
// format allows since none of its strings needs them.

using Values = std::vector<SecretString>;

Result<std::string> extractValues(std::string_view text, Values& values) {
  std::string out;
  out.reserve(text.size());
  std::vector<char> open;  // '{' or '[' for each enclosing container
  bool nameNext = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"') {
      if (c == '{' || c == '[') {
        open.push_back(c);
        nameNext = c == '{';
      } else if ((c == '}' || c == ']') && !open.empty()) {
        open.pop_back();
        nameNext = false;
      } else if (c == ',') {
        nameNext = !open.empty() && open.back() == '{';
      } else if (c == ':') {
        nameNext = false;
      }
      out += c;
      ++i;
      continue;
    }
    const size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return Error("unterminated string");
    const std::string_view literal = text.substr(i + 1, close - i - 1);
    if (!isPlain(literal)) {
      return Error("strings must be printable ASCII without escapes");
    }
    if (nameNext) {
      out.append(text.substr(i, close + 1 - i));
      nameNext = false;
    } else {
      out += '"';
      out += std::to_string(values.size());
      out += '"';
      values.emplace_back(literal);
    }
    i = close + 1;
  }
  return out;
}

// The string behind a value the first pass replaced.
Result<const SecretString*> stringValue(const Json& v, const Values& values, const char* what) {
  if (!v.is_string()) return errorf("%s: expected a string", what);
  const auto& index = v.get_ref<const std::string&>();
  size_t n = 0;
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
  if (ec != std::errc() || end != index.data() + index.size() || n >= values.size()) {
    return errorf("%s: expected a string", what);
  }
  return &values[n];
}

Result<int64_t> integerValue(const Json& v, const char* what) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() > uint64_t{kMaxServerIndex}) {
    return errorf("%s: expected a positive integer", what);
  }
  return static_cast<int64_t>(v.get<uint64_t>());
}

Result<SecretBytes> keyValue(const Json& v, const Values& values, const char* what) {
  auto s = stringValue(v, values, what);
  if (!s) return s.error();
  const std::string_view hex = (*s)->view();
  if (!isLowerHex(hex, 2 * kKeyBytes)) {
    return errorf("%s: expected %zu lower-case hexadecimal digits", what, 2 * kKeyBytes);
  }
  SecretBytes key(kKeyBytes);
  for (size_t i = 0; i < kKeyBytes; ++i) {
    key[i] = static_cast<uint8_t>((hexValue(hex[2 * i]) << 4) | hexValue(hex[2 * i + 1]));
  }
  return key;
}

// Members of an object, each exactly once, no others.
Status expectMembers(const Json& object, std::initializer_list<const char*> names,
                     const char* what) {
  if (!object.is_object()) return errorf("%s: expected an object", what);
  for (const char* name : names) {
    if (!object.contains(name)) return errorf("%s: missing member \"%s\"", what, name);
  }
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (const char* n : names) known |= name == n;
    if (!known) return errorf("%s: unknown member \"%s\"", what, name.c_str());
  }
  return {};
}

}  // namespace

Status checkEnrolment(const Enrolment& e) {
  if (e.serverIndex < kMinServerIndex || e.serverIndex > kMaxServerIndex) {
    return errorf("server index %lld is not in %lld to %lld", static_cast<long long>(e.serverIndex),
                  static_cast<long long>(kMinServerIndex), static_cast<long long>(kMaxServerIndex));
  }
  if (e.userIndex < kMinUserIndex || e.userIndex > kMaxUserIndex) {
    return errorf("user index %lld is not in %lld to %lld", static_cast<long long>(e.userIndex),
                  static_cast<long long>(kMinUserIndex), static_cast<long long>(kMaxUserIndex));
  }
  if (e.username.empty() || e.username.size() > kMaxUsername || !isPlain(e.username)) {
    return Error("username: expected 1 to 256 printable ASCII characters");
  }
  for (size_t i = 0; i < e.knockHashes.size(); ++i) {
    if (!isLowerHex(e.knockHashes[i].view(), kHashDigits)) {
      return errorf("knock hash %zu: expected %zu lower-case hexadecimal digits", i + 1,
                    kHashDigits);
    }
  }
  if (e.sessionKeys.clientToServer.size() != kKeyBytes ||
      e.sessionKeys.serverToClient.size() != kKeyBytes) {
    return errorf("session keys: expected %zu bytes each", kKeyBytes);
  }
  return {};
}

Result<SecretString> encodeEnrolment(const Enrolment& e) {
  if (auto s = checkEnrolment(e); !s) return s.error().wrap("incomplete enrolment");
  SecretString out;
  out += format("{\n  \"server_index\": %lld,\n  \"user_index\": %lld,\n  \"username\": ",
                static_cast<long long>(e.serverIndex), static_cast<long long>(e.userIndex));
  out += Json(e.username).dump();  // plain ASCII: the dump is the quoted name
  out += ",\n  \"knock_hashes\": [";
  for (size_t i = 0; i < e.knockHashes.size(); ++i) {
    out += i == 0 ? "\n    \"" : ",\n    \"";
    out += e.knockHashes[i].view();
    out += '"';
  }
  out += "\n  ],\n  \"session_keys\": {\n    \"client_to_server\": \"";
  appendHex(out, e.sessionKeys.clientToServer);
  out += "\",\n    \"server_to_client\": \"";
  appendHex(out, e.sessionKeys.serverToClient);
  out += "\"\n  }\n}\n";
  return out;
}

Result<Enrolment> decodeEnrolment(std::string_view text) {
  if (text.size() > kMaxEnrolmentFileSize) {
    return errorf("larger than %zu bytes", kMaxEnrolmentFileSize);
  }
  Values values;
  auto stripped = extractValues(text, values);
  if (!stripped) return stripped.error().wrap("not valid JSON");
  // Duplicated member names would otherwise pass silently, the last one
  // winning: a file is refused when any object names a member twice.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  const Json::parser_callback_t noteKeys = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == Json::parse_event_t::key && !seen.empty()) {
      duplicate |= !seen.back().insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  const Json doc = Json::parse(*stripped, noteKeys, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("not valid JSON");
  if (duplicate) return Error("a member is named twice");

  if (auto s = expectMembers(
          doc, {"server_index", "user_index", "username", "knock_hashes", "session_keys"},
          "enrolment");
      !s)
    return s.error();
  Enrolment e;
  auto server = integerValue(doc["server_index"], "server_index");
  if (!server) return server.error();
  e.serverIndex = *server;
  auto user = integerValue(doc["user_index"], "user_index");
  if (!user) return user.error();
  e.userIndex = *user;
  auto username = stringValue(doc["username"], values, "username");
  if (!username) return username.error();
  e.username = std::string((*username)->view());

  const Json& hashes = doc["knock_hashes"];
  if (!hashes.is_array() || hashes.size() != kKnockWordCount) {
    return errorf("knock_hashes: expected an array of %zu strings", kKnockWordCount);
  }
  for (size_t i = 0; i < kKnockWordCount; ++i) {
    auto hash = stringValue(hashes[i], values, "knock_hashes");
    if (!hash) return hash.error();
    e.knockHashes[i] = **hash;
  }

  const Json& keys = doc["session_keys"];
  if (auto s = expectMembers(keys, {"client_to_server", "server_to_client"}, "session_keys"); !s)
    return s.error();
  auto c2s = keyValue(keys["client_to_server"], values, "session_keys.client_to_server");
  if (!c2s) return c2s.error();
  auto s2c = keyValue(keys["server_to_client"], values, "session_keys.server_to_client");
  if (!s2c) return s2c.error();
  e.sessionKeys.clientToServer = std::move(*c2s);
  e.sessionKeys.serverToClient = std::move(*s2c);

  if (auto s = checkEnrolment(e); !s) return s.error();
  return e;
}

}  // namespace murl::derive
