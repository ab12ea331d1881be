#include "custody/bootstrap_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "crypto/crypto.h"
#include "custody/private_files.h"

namespace murl::custody {

namespace {

using Json = nlohmann::ordered_json;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t len = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// A JSON string literal. Besides what JSON requires, "<", ">" and "&" are
// written as \u escapes (so the file is safe to embed in markup), as are
// U+2028 and U+2029; bytes that are not UTF-8 become U+FFFD.
template <class Out>
void appendString(Out& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8SequenceLength(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

template <class Out>
void appendBytes(Out& out, const ByteArray& bytes) {
  if (!bytes) {
    out += "null";
    return;
  }
  out += '"';
  out += crypto::base64Encode(*bytes);  // base64 never needs escaping
  out += '"';
}

bool emptyBytes(const ByteArray& b) {
  return !b || b->empty();
}

// --- keeping string values away from the JSON parser -----------------------
//
// The JSON parser copies every token it reads into buffers of its own (the
// raw text of the token, kept for error messages, grows by reallocation and
// is freed without a wipe), and a failed parse frees a partial document the
// same way. So the parser never sees a string value: a first pass takes
// every value literal out of the text, decodes it into wiping storage and
// leaves its index in its place ("7"); the parser then checks the structure
// and the readers look the index up. Member names stay in the text: they
// are not secret, and the parser keeps its own rules for them.

using Values = std::vector<SecretString>;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view t, size_t& i, uint32_t& v) {
  if (i + 4 > t.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hexDigit(t[i + k]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  i += 4;
  return true;
}

void appendUtf8(SecretString& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the string literal that starts with the quote at t[i], by the
// rules of RFC 8259 §7 (no raw control characters, only the listed escapes,
// surrogates only in pairs) and valid UTF-8; i ends past the closing quote.
bool decodeLiteral(std::string_view t, size_t& i, SecretString& out) {
  ++i;
  while (i < t.size()) {
    const auto c = static_cast<uint8_t>(t[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= t.size()) return false;
      const char e = t[i + 1];
      i += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!readHex4(t, i, cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (i + 2 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
            i += 2;
            if (!readHex4(t, i, low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8SequenceLength(t, i, cp);
    if (len == 0) return false;
    out.append(t.data() + i, len);
    i += len;
  }
  return false;  // no closing quote
}

// The text with every string value replaced by the quoted index of its
// decoded form in `values`. Whether a literal is a member name follows from
// the brackets and separators before it; text that is no JSON keeps its
// faults for the parser to find, and a literal that cannot be decoded is an
// error here.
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
    const size_t start = i;
    SecretString decoded;
    if (!decodeLiteral(text, i, decoded)) return Error("bootstrap file is not valid JSON");
    if (nameNext) {
      out.append(text.substr(start, i - start));
      nameNext = false;
    } else {
      out += '"';
      out += std::to_string(values.size());
      out += '"';
      values.push_back(std::move(decoded));
    }
  }
  return out;
}

// The decoded string behind a value the first pass replaced.
const SecretString* stringValue(const Json& v, const Values& values) {
  const auto& index = v.get_ref<const std::string&>();
  size_t n = 0;
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
  if (ec != std::errc() || end != index.data() + index.size() || n >= values.size()) {
    return nullptr;
  }
  return &values[n];
}

// --- reading ---------------------------------------------------------------

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
           const auto ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
           return lx == ly;
         });
}

Status readInt(const Json& v, std::string_view name, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return errorf("bootstrap member \"%.*s\": expected an integer", int(name.size()), name.data());
}

Status readBool(const Json& v, std::string_view name, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) {
    return errorf("bootstrap member \"%.*s\": expected a boolean", int(name.size()), name.data());
  }
  out = v.get<bool>();
  return {};
}

template <class S>
Status readString(const Json& v, const Values& values, std::string_view name, S& out) {
  if (v.is_null()) return {};
  const SecretString* s = v.is_string() ? stringValue(v, values) : nullptr;
  if (s == nullptr) {
    return errorf("bootstrap member \"%.*s\": expected a string", int(name.size()), name.data());
  }
  out.assign(s->data(), s->size());
  return {};
}

Status readBytes(const Json& v, const Values& values, std::string_view name, ByteArray& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  const SecretString* s = v.is_string() ? stringValue(v, values) : nullptr;
  if (s == nullptr) {
    return errorf("bootstrap member \"%.*s\": expected a base64 string", int(name.size()),
                  name.data());
  }
  auto decoded = crypto::base64Decode(s->view());
  if (!decoded) {
    return decoded.error().wrap(format("bootstrap member \"%.*s\"", int(name.size()), name.data()));
  }
  out = std::move(*decoded);
  return {};
}

Status readTPMKey(const Json& obj, const Values& values, TPMKey& key) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Error("bootstrap member \"tpm_keys\": expected objects");
  for (const auto& [name, v] : obj.items()) {
    Status st;
    if (equalFold(name, "encrypted_blob")) {
      st = readBytes(v, values, "encrypted_blob", key.EncryptedBlob);
    } else if (equalFold(name, "iv")) {
      st = readBytes(v, values, "iv", key.IV);
    } else if (equalFold(name, "wrapped_key")) {
      st = readBytes(v, values, "wrapped_key", key.WrappedKey);
    } else if (equalFold(name, "public_blob")) {
      st = readBytes(v, values, "public_blob", key.PublicBlob);
    } else if (equalFold(name, "key_type")) {
      st = readString(v, values, "key_type", key.KeyType);
    } else if (equalFold(name, "pcr_hash")) {
      st = readBytes(v, values, "pcr_hash", key.PCRHash);
    }
    if (!st) return st;
  }
  return {};
}

Result<BootstrapData> decodeObject(const Json& doc, const Values& values) {
  if (!doc.is_object()) return Error("bootstrap file does not hold a JSON object");
  BootstrapData data;
  // Members are applied in document order, so a later duplicate wins.
  for (const auto& [name, v] : doc.items()) {
    Status st;
    if (equalFold(name, "server_index")) {
      st = readInt(v, "server_index", data.ServerIndex);
    } else if (equalFold(name, "user_index")) {
      st = readInt(v, "user_index", data.UserIndex);
    } else if (equalFold(name, "master_mnemonic")) {
      st = readString(v, values, "master_mnemonic", data.MasterMnemonic);
    } else if (equalFold(name, "pepper")) {
      st = readBytes(v, values, "pepper", data.Pepper);
    } else if (equalFold(name, "created_at")) {
      st = readInt(v, "created_at", data.CreatedAt);
    } else if (equalFold(name, "fresh_keys")) {
      st = readInt(v, "fresh_keys", data.FreshKeys);
    } else if (equalFold(name, "tpm_enabled")) {
      st = readBool(v, "tpm_enabled", data.TPMEnabled);
    } else if (equalFold(name, "tpm_keys")) {
      if (v.is_null()) {
        data.TPMKeys.clear();
      } else if (!v.is_array()) {
        st = Error("bootstrap member \"tpm_keys\": expected an array");
      } else {
        data.TPMKeys.clear();
        for (const auto& item : v) {
          TPMKey key;
          st = readTPMKey(item, values, key);
          if (!st) break;
          data.TPMKeys.push_back(std::move(key));
        }
      }
    }
    if (!st) return st.error();
  }
  return data;
}

}  // namespace

SecretString EncodeBootstrap(const BootstrapData& data) {
  SecretString out;
  out.reserve(512);
  auto member = [&](std::string_view indent, std::string_view key) {
    out += ",\n";
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
  };
  out += "{\n  \"server_index\": ";
  out += std::to_string(data.ServerIndex);
  member("  ", "user_index");
  out += std::to_string(data.UserIndex);
  if (!data.MasterMnemonic.empty()) {
    member("  ", "master_mnemonic");
    appendString(out, data.MasterMnemonic.view());
  }
  if (!emptyBytes(data.Pepper)) {
    member("  ", "pepper");
    appendBytes(out, data.Pepper);
  }
  member("  ", "created_at");
  out += std::to_string(data.CreatedAt);
  if (data.TPMEnabled) {
    member("  ", "tpm_enabled");
    out += "true";
  }
  if (!data.TPMKeys.empty()) {
    member("  ", "tpm_keys");
    out += "[\n";
    for (size_t i = 0; i < data.TPMKeys.size(); ++i) {
      const TPMKey& k = data.TPMKeys[i];
      out += i == 0 ? "    {\n" : ",\n    {\n";
      out += "      \"encrypted_blob\": ";
      appendBytes(out, k.EncryptedBlob);
      member("      ", "iv");
      appendBytes(out, k.IV);
      member("      ", "wrapped_key");
      appendBytes(out, k.WrappedKey);
      member("      ", "public_blob");
      appendBytes(out, k.PublicBlob);
      member("      ", "key_type");
      appendString(out, k.KeyType);
      if (!emptyBytes(k.PCRHash)) {
        member("      ", "pcr_hash");
        appendBytes(out, k.PCRHash);
      }
      out += "\n    }";
    }
    out += "\n  ]";
  }
  // Added after the members older readers know, which ignore it.
  if (data.FreshKeys != 0) {
    member("  ", "fresh_keys");
    out += std::to_string(data.FreshKeys);
  }
  out += "\n}";
  return out;
}

Result<BootstrapData> DecodeBootstrap(std::string_view text) {
  if (text.size() > kMaxBootstrapFileSize) {
    return errorf("bootstrap file larger than %zu bytes", kMaxBootstrapFileSize);
  }
  Values values;
  auto skeleton = extractValues(text, values);
  if (!skeleton) return skeleton.error();
  // No exceptions leave this function: nlohmann's parser reports syntax
  // errors and invalid UTF-8 through the discarded value.
  const Json doc = Json::parse(skeleton->begin(), skeleton->end(), nullptr,
                               /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("bootstrap file is not valid JSON");
  return decodeObject(doc, values);
}

Result<bool> RecordFreshKeys(const std::string& path, int64_t version) {
  auto text = readFileBounded(path, kMaxBootstrapFileSize);
  if (!text) return text.error();
  auto data = DecodeBootstrap(text->view());
  if (!data) return data.error();
  if (data->FreshKeys >= version) return false;
  // The member goes in as the encoder writes it, after everything the file
  // holds, which stays byte for byte as it was. Only a file that already
  // names a lower version is written anew.
  SecretString updated;
  const std::string_view view = text->view();
  const size_t close = view.rfind('}');
  if (data->FreshKeys == 0 && close != std::string_view::npos) {
    std::string_view head = view.substr(0, close);
    while (!head.empty() && (head.back() == ' ' || head.back() == '\n' || head.back() == '\r' ||
                             head.back() == '\t')) {
      head.remove_suffix(1);
    }
    updated.assign(head.data(), head.size());
    if (!head.ends_with('{')) updated += ',';
    updated += "\n  \"fresh_keys\": " + std::to_string(version) + "\n";
    updated.append(view.data() + close, view.size() - close);
  } else {
    data->FreshKeys = version;
    updated = EncodeBootstrap(*data);
  }
  auto check = DecodeBootstrap(updated.view());
  if (!check || check->FreshKeys != version) return Error("bootstrap file: cannot add a member");
  if (Status s = writePrivateFileAtomic(path, updated.bytes()); !s) return s.error();
  return true;
}

Result<BootstrapData> ReadBootstrapFile(const std::string& path) {
  auto text = readFileBounded(path, kMaxBootstrapFileSize);
  if (!text) return text.error();
  return DecodeBootstrap(text->view());
}

}  // namespace murl::custody
