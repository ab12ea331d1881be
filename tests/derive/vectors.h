// The derivation vectors computed by oracle.py (data/derivation_vectors.json).
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/secret.h"

namespace murl::testing {

inline const nlohmann::json& derivationVectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(MURL_TEST_DIR) + "/derive/data/derivation_vectors.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

inline std::vector<SecretString> secretWords(const nlohmann::json& list) {
  std::vector<SecretString> out;
  for (const auto& w : list) out.emplace_back(w.get<std::string>());
  return out;
}

}  // namespace murl::testing
