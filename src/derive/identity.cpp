#include "derive/identity.h"

#include <array>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "derive/wordlists.h"
#include "util/byte_reader.h"

namespace murl::derive {
namespace {

constexpr int64_t kServerIndexStart = 1000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void to_json(nlohmann::json& j, const WEXAIdentity& id) {
  j = nlohmann::json{{"identity_index", id.IdentityIndex},
                     {"first_name", id.FirstName},
                     {"last_name", id.LastName},
                     {"full_name", id.FullName},
                     {"user_identity", id.UserIdentity},
                     {"fingerprint", id.Fingerprint},
                     {"full_fp", id.FullFP},
                     {"mode", id.Mode},
                     {"created_at", id.CreatedAt}};
}

void from_json(const nlohmann::json& j, WEXAIdentity& id) {
  j.at("identity_index").get_to(id.IdentityIndex);
  j.at("first_name").get_to(id.FirstName);
  j.at("last_name").get_to(id.LastName);
  j.at("full_name").get_to(id.FullName);
  j.at("user_identity").get_to(id.UserIdentity);
  j.at("fingerprint").get_to(id.Fingerprint);
  j.at("full_fp").get_to(id.FullFP);
  j.at("mode").get_to(id.Mode);
  j.at("created_at").get_to(id.CreatedAt);
}

Result<WEXAIdentity> DeriveIdentityFromMnemonic(std::span<const SecretString> words,
                                                int64_t index) {
  if (words.size() != 9) return Error("identity mnemonic must be exactly 9 words");
  const auto& first = FirstNames();
  const auto& last = LastNames();
  const auto& fp = FingerprintWords();
  // Empty lists only happen when the built-in lists failed verification.
  if (first.empty() || last.empty() || fp.empty()) {
    return Error("wordlist not loaded - integrity check required");
  }

  SecretString input;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) input.push_back(' ');
    input.append(words[i].view());
  }
  input.push_back('|');
  input.append(std::to_string(index));
  crypto::Sha3Digest d = crypto::sha3_512(input.bytes());
  std::array<uint16_t, 10> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = loadU16be(d.data() + 2 * i);
  secureWipe(d.data(), d.size());

  const auto pick = [](const std::vector<std::string>& list, uint16_t v) -> const std::string& {
    return list[v % list.size()];
  };

  WEXAIdentity id;
  if (index < kServerIndexStart) {
    id.FirstName = pick(first, b[0]);
    id.LastName = pick(last, b[1]);
    const std::string& f1 = pick(fp, b[2]);
    const std::string& f2 = pick(fp, b[3]);
    id.Fingerprint = f1 + "-" + f2;
    id.FullFP = id.Fingerprint + "-" + pick(fp, b[4]) + "-" + pick(fp, b[5]) + "-" + pick(fp, b[6]);
    id.UserIdentity =
        lower(id.FirstName) + "." + lower(id.LastName) + ":" + f1 + "-" + f2 + ".wexa";
  } else {
    const std::string& w0 = pick(fp, b[0]);
    const std::string& w1 = pick(fp, b[1]);
    const std::string& w2 = pick(fp, b[2]);
    const std::string& w3 = pick(fp, b[3]);
    id.UserIdentity = w0 + "-" + w1 + "." + w2 + "-" + w3 + ".wexa";
    id.FirstName = w0 + "-" + w1;
    id.LastName = w2 + "-" + w3;
    id.Fingerprint =
        pick(fp, b[4]) + "-" + pick(fp, b[5]) + "-" + pick(fp, b[6]) + "-" + pick(fp, b[7]);
    id.FullFP = id.Fingerprint + "-" + pick(fp, b[8]) + "-" + pick(fp, b[9]);
  }
  id.FullName = id.FirstName + "." + id.LastName;
  id.IdentityIndex = index;
  id.Mode = kModeORB37;
  id.CreatedAt = static_cast<int64_t>(std::time(nullptr));
  return id;
}

}  // namespace murl::derive
