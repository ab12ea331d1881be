// Shamir secret sharing over GF(2^8) and the share files of one server index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace murl::custody {

namespace shamir {
// Splits secret into `parts` shares, any `threshold` of which rebuild it.
// Each share is the y-values followed by its x-coordinate (secret size + 1 bytes).
Result<std::vector<SecretBytes>> Split(std::span<const uint8_t> secret, int parts, int threshold);
// Lagrange interpolation at x = 0 over every share handed in.
Result<SecretBytes> Combine(const std::vector<SecretBytes>& parts);
}  // namespace shamir

class Manager {
 public:
  static Manager NewManager(std::string baseDir, int64_t serverIndex);
  Manager& WithThreshold(int64_t t);
  Manager& WithTotalShares(int64_t n);

  std::string ShareDir() const;
  // Creates the share directory (mode 0700) and writes one file per share
  // into it; refused when the directory is not private
  // (checkPrivateDirectory) or already holds share files.
  Result<std::vector<std::string>> Split(std::span<const uint8_t> secret) const;
  Result<std::vector<std::string>> SplitString(std::string_view text) const;
  Result<SecretBytes> Combine() const;
  Result<SecretString> CombineString() const;
  bool Exists() const;
  // The paths of the files a rebuild would read, in the order it reads them.
  std::vector<std::string> ShareFiles() const;

  int64_t totalShares() const { return m_totalShares; }
  int64_t threshold() const { return m_threshold; }

 private:
  std::string m_baseDir;
  int64_t m_serverIndex = 0;
  int64_t m_totalShares = 9;
  int64_t m_threshold = 5;
};

}  // namespace murl::custody
