#include "derive/wordlists.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "crypto/crypto.h"
#include "util/text.h"

// Generated at build time from data/wordlists/ (cmake/Embed.cmake).
extern "C" {
extern const unsigned char embedded_firstname_txt[];
extern const size_t embedded_firstname_txt_size;
extern const unsigned char embedded_lastname_txt[];
extern const size_t embedded_lastname_txt_size;
extern const unsigned char embedded_fingerprint_txt[];
extern const size_t embedded_fingerprint_txt_size;
extern const unsigned char embedded_checksums_json[];
extern const size_t embedded_checksums_json_size;
}

namespace murl::derive {
namespace {

std::string_view view(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reads one manifest entry. Missing members stay empty (and then fail the
// digest comparison); members of the wrong type are a parse error.
Status readEntry(const nlohmann::json& root, const char* key, ListChecksum* out) {
  if (!root.contains(key) || root[key].is_null()) return {};
  const nlohmann::json& e = root[key];
  if (!e.is_object()) return Error(std::string("member \"") + key + "\" is not an object");
  auto text = [&](const char* member, std::string* field) -> Status {
    if (!e.contains(member) || e[member].is_null()) return {};
    if (!e[member].is_string()) {
      return Error(std::string("member \"") + key + "." + member + "\" is not a string");
    }
    *field = e[member].get<std::string>();
    return {};
  };
  if (auto s = text("file", &out->File); !s) return s;
  if (auto s = text("algorithm", &out->Algorithm); !s) return s;
  if (auto s = text("checksum", &out->Checksum); !s) return s;
  if (e.contains("count") && !e["count"].is_null()) {
    if (!e["count"].is_number_integer()) {
      return Error(std::string("member \"") + key + ".count\" is not an integer");
    }
    out->Count = e["count"].get<int64_t>();
  }
  return {};
}

}  // namespace

WordlistSources builtinWordlistSources() {
  return {view(embedded_checksums_json, embedded_checksums_json_size),
          view(embedded_firstname_txt, embedded_firstname_txt_size),
          view(embedded_lastname_txt, embedded_lastname_txt_size),
          view(embedded_fingerprint_txt, embedded_fingerprint_txt_size)};
}

Result<Checksums> parseChecksums(std::string_view json) {
  Checksums c;
  try {
    const nlohmann::json root = nlohmann::json::parse(json);
    if (!root.is_object()) return Error("failed to parse checksums: manifest is not an object");
    for (auto [key, entry] :
         {std::pair{"firstname", &c.Firstname}, std::pair{"lastname", &c.Lastname},
          std::pair{"fingerprint", &c.Fingerprint}}) {
      if (auto s = readEntry(root, key, entry); !s)
        return s.error().wrap("failed to parse checksums");
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("failed to parse checksums: ") + e.what());
  }
  return c;
}

Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view text,
                                               const ListChecksum& entry) {
  const std::string got = crypto::hexLower(crypto::sha3_512(asBytes(text)));
  // Case-sensitive on purpose: the manifest is written in lower case, and
  // anything else means it was edited.
  if (got != entry.Checksum) {
    return errorf(
        "%.*s wordlist checksum mismatch:\n  expected: %s\n  got:      %s\n  ⚠️  FILE MAY BE "
        "TAMPERED!",
        static_cast<int>(name.size()), name.data(), entry.Checksum.c_str(), got.c_str());
  }
  const std::vector<std::string_view> fields = text::splitFields(text);
  if (static_cast<int64_t>(fields.size()) != entry.Count) {
    return errorf("%.*s wordlist count mismatch: expected %lld, got %zu",
                  static_cast<int>(name.size()), name.data(), static_cast<long long>(entry.Count),
                  fields.size());
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(fields.size());
  std::vector<std::string> words;
  words.reserve(fields.size());
  for (std::string_view w : fields) {
    if (!seen.insert(w).second) {
      return errorf("%.*s wordlist contains duplicate: %.*s", static_cast<int>(name.size()),
                    name.data(), static_cast<int>(w.size()), w.data());
    }
    words.emplace_back(w);
  }
  return words;
}

Status WordlistStore::verifyInto(std::vector<std::string>* first, std::vector<std::string>* last,
                                 std::vector<std::string>* fingerprint) {
  auto parsed = parseChecksums(m_sources.manifest);
  if (!parsed) return parsed.error();
  m_checksums = *parsed;
  const struct {
    const char* name;
    std::string_view text;
    const ListChecksum& entry;
    std::vector<std::string>* out;
  } lists[] = {{"firstname", m_sources.firstname, m_checksums.Firstname, first},
               {"lastname", m_sources.lastname, m_checksums.Lastname, last},
               {"fingerprint", m_sources.fingerprint, m_checksums.Fingerprint, fingerprint}};
  for (const auto& l : lists) {
    auto words = loadAndVerify(l.name, l.text, l.entry);
    if (!words) return words.error();  // later lists are not verified
    *l.out = std::move(*words);
  }
  return {};
}

Status WordlistStore::loadAndVerifyAll() {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> first, last, fingerprint;
  if (auto s = verifyInto(&first, &last, &fingerprint); !s) return s;
  // All three or none.
  m_firstNames = std::move(first);
  m_lastNames = std::move(last);
  m_fingerprint = std::move(fingerprint);
  return {};
}

Status WordlistStore::VerifyWordlists() {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> first, last, fingerprint;
  return verifyInto(&first, &last, &fingerprint);
}

void WordlistStore::startupLoad(std::FILE* out) {
  if (auto s = loadAndVerifyAll(); !s) {
    std::fprintf(out, "⚠️  Warning: Wordlist verification failed at init: %s\n",
                 s.error().message().c_str());
    std::fflush(out);
  }
}

Checksums WordlistStore::checksums() const {
  std::lock_guard lock(m_mutex);
  return m_checksums;
}

WordlistStore& BuiltinWordlists() {
  static WordlistStore store(builtinWordlistSources());
  static const bool loaded = (store.startupLoad(stdout), true);
  (void)loaded;
  return store;
}

void ensureStartupLoad() {
  (void)BuiltinWordlists();
}

Status VerifyWordlists() {
  return BuiltinWordlists().VerifyWordlists();
}
const std::vector<std::string>& FirstNames() {
  return BuiltinWordlists().firstNames();
}
const std::vector<std::string>& LastNames() {
  return BuiltinWordlists().lastNames();
}
const std::vector<std::string>& FingerprintWords() {
  return BuiltinWordlists().fingerprintWords();
}

}  // namespace murl::derive
