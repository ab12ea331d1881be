#include "custody/shamir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "crypto/crypto.h"
#include "custody/private_files.h"

namespace murl::custody {

namespace shamir {

namespace {

// GF(2^8) with the AES reduction polynomial x^8 + x^4 + x^3 + x + 1.
// Multiplication is branch-free so that the time taken does not depend on
// secret bytes.
uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    p ^= static_cast<uint8_t>(-(b & 1) & a);
    const auto carry = static_cast<uint8_t>(-(a >> 7));
    a = static_cast<uint8_t>((a << 1) ^ (carry & 0x1B));
    b >>= 1;
  }
  return p;
}

// a^254 = a^-1 for a != 0 (the multiplicative group has order 255).
uint8_t gfInv(uint8_t a) {
  uint8_t result = 1;
  uint8_t base = a;
  for (int e = 254; e > 0; e >>= 1) {
    if (e & 1) result = gfMul(result, base);
    base = gfMul(base, base);
  }
  return result;
}

// Draws `count` distinct x-coordinates from 1..255: a Fisher-Yates shuffle
// of all 255 values driven by the secure random source, with rejection
// sampling so that every order is equally likely.
Result<std::vector<uint8_t>> randomXCoordinates(size_t count) {
  std::array<uint8_t, 255> xs{};
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = xs.size() - 1; i > 0; --i) {
    const size_t bound = i + 1;                // draw j uniformly in [0, i]
    const size_t limit = 256 - (256 % bound);  // reject the biased tail
    uint8_t r = 0;
    do {
      if (auto st = crypto::randomBytes({&r, 1}); !st) return st.error();
    } while (r >= limit);
    std::swap(xs[i], xs[r % bound]);
  }
  return std::vector<uint8_t>(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

Result<std::vector<SecretBytes>> Split(std::span<const uint8_t> secret, int parts, int threshold) {
  if (parts < threshold) return Error("parts cannot be less than threshold");
  if (parts > 255) return Error("parts cannot exceed 255");
  if (threshold < 2) return Error("threshold must be at least 2");
  if (secret.empty()) return Error("cannot split an empty secret");

  auto xs = randomXCoordinates(static_cast<size_t>(parts));
  if (!xs) return xs.error().wrap("failed to generate polynomial");

  const size_t len = secret.size();
  std::vector<SecretBytes> shares(static_cast<size_t>(parts), SecretBytes(len + 1));
  for (size_t p = 0; p < shares.size(); ++p) shares[p][len] = (*xs)[p];

  // coeffs[0] is the secret byte, the rest random; evaluated by Horner's rule.
  SecretBytes coeffs(static_cast<size_t>(threshold));
  for (size_t b = 0; b < len; ++b) {
    coeffs[0] = secret[b];
    if (auto st = crypto::randomBytes({coeffs.data() + 1, coeffs.size() - 1}); !st) {
      return st.error().wrap("failed to generate polynomial");
    }
    for (auto& share : shares) {
      const uint8_t x = share[len];
      uint8_t y = 0;
      for (size_t c = coeffs.size(); c-- > 0;) y = static_cast<uint8_t>(gfMul(y, x) ^ coeffs[c]);
      share[b] = y;
    }
  }
  return shares;
}

Result<SecretBytes> Combine(const std::vector<SecretBytes>& parts) {
  if (parts.size() < 2)
    return Error("less than two parts cannot be used to reconstruct the secret");
  const size_t first = parts[0].size();
  if (first < 2) return Error("parts must be at least two bytes");
  for (const auto& p : parts) {
    if (p.size() != first) return Error("all parts must be the same length");
  }
  const size_t len = first - 1;
  std::vector<uint8_t> xs;
  xs.reserve(parts.size());
  for (const auto& p : parts) {
    const uint8_t x = p[len];
    if (std::find(xs.begin(), xs.end(), x) != xs.end()) return Error("duplicate part detected");
    xs.push_back(x);
  }

  // Lagrange basis at x = 0: l_i = prod_{j != i} x_j / (x_i - x_j); in
  // characteristic 2 subtraction is XOR. The weights depend only on the
  // x-coordinates, so they are computed once for all byte positions.
  std::vector<uint8_t> weights(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t num = 1;
    uint8_t den = 1;
    for (size_t j = 0; j < parts.size(); ++j) {
      if (j == i) continue;
      num = gfMul(num, xs[j]);
      den = gfMul(den, static_cast<uint8_t>(xs[i] ^ xs[j]));
    }
    weights[i] = gfMul(num, gfInv(den));
  }
  SecretBytes secret(len);
  for (size_t b = 0; b < len; ++b) {
    uint8_t acc = 0;
    for (size_t i = 0; i < parts.size(); ++i) acc ^= gfMul(parts[i][b], weights[i]);
    secret[b] = acc;
  }
  return secret;
}

}  // namespace shamir

namespace {

std::string sharePrefix(int64_t serverIndex) {
  return format(".bootstrap_%07lld.json.share", static_cast<long long>(serverIndex));
}

// Only a missing directory counts as absent; any other trouble with it
// shows up as finding no share files.
bool isMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Every entry of dir whose name starts with prefix (any kind of entry, as a
// "prefix*" glob would match), as full paths in ascending byte order. A
// directory that cannot be read yields no matches.
std::vector<std::string> findShareFiles(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = joinPath(dir, n);
  return names;
}

// A share file is a few hundred bytes of base64; this bound only keeps a
// stray large file from being read whole into memory.
constexpr size_t kMaxShareFileSize = 1 << 20;

}  // namespace

Manager Manager::NewManager(std::string baseDir, int64_t serverIndex) {
  Manager m;
  m.m_baseDir = std::move(baseDir);
  m.m_serverIndex = serverIndex;
  return m;
}

Manager& Manager::WithThreshold(int64_t t) {
  if (t >= 1 && t <= 9) m_threshold = t;
  return *this;
}

Manager& Manager::WithTotalShares(int64_t n) {
  if (n >= m_threshold && n <= 255) m_totalShares = n;
  return *this;
}

std::string Manager::ShareDir() const {
  return joinPath(m_baseDir, format(".bootstrap_%07lld", static_cast<long long>(m_serverIndex)));
}

Result<std::vector<std::string>> Manager::Split(std::span<const uint8_t> secret) const {
  const std::string dir = ShareDir();
  if (auto st = makePrivateDirs(dir); !st) {
    return st.error().wrap(format("failed to create share directory %s", dir.c_str()));
  }
  // No share goes where another user could take or replace it.
  if (auto st = checkPrivateDirectory(dir); !st) {
    return st.error().wrap(format("share directory %s is not private", dir.c_str()));
  }
  const std::string prefix = sharePrefix(m_serverIndex);
  // Share files belong to the server index, not to one user: writing into a
  // directory that already holds shares would overwrite another user's only
  // copy, or leave stale higher-numbered shares that poison later rebuilds.
  if (!findShareFiles(dir, prefix).empty()) {
    return errorf("share directory %s already holds share files; move them elsewhere first",
                  dir.c_str());
  }
  auto shares =
      shamir::Split(secret, static_cast<int>(m_totalShares), static_cast<int>(m_threshold));
  if (!shares) return shares.error().wrap("failed to split secret");

  std::vector<std::string> paths;
  for (size_t k = 1; k <= shares->size(); ++k) {
    const std::string path = joinPath(dir, prefix + std::to_string(k));
    // The encoder hands back a plain string: wipe it once it is written.
    std::string text = crypto::base64Encode((*shares)[k - 1]);
    const Status st = writePrivateFileAtomic(path, asBytes(text));
    secureWipe(text.data(), text.capacity());
    if (!st) return st.error().wrap(format("failed to write share %zu", k));
    paths.push_back(path);
  }
  return paths;
}

Result<std::vector<std::string>> Manager::SplitString(std::string_view text) const {
  return Split(asBytes(text));
}

Result<SecretBytes> Manager::Combine() const {
  const std::string dir = ShareDir();
  if (isMissing(dir)) return errorf("share directory not found: %s", dir.c_str());
  const auto files = findShareFiles(dir, sharePrefix(m_serverIndex));
  if (static_cast<int64_t>(files.size()) < m_threshold) {
    return errorf("insufficient shares: need at least %lld, found %zu",
                  static_cast<long long>(m_threshold), files.size());
  }
  std::vector<SecretBytes> shares;
  for (const auto& path : files) {
    auto text = readFileBounded(path, kMaxShareFileSize);
    if (!text) continue;  // unreadable: not counted
    auto bytes = crypto::base64DecodeSecret(text->view());
    if (!bytes) continue;  // not base64: not counted
    shares.push_back(std::move(*bytes));
  }
  if (static_cast<int64_t>(shares.size()) < m_threshold) {
    return errorf("insufficient valid shares: need %lld, have %zu",
                  static_cast<long long>(m_threshold), shares.size());
  }
  auto secret = shamir::Combine(shares);
  if (!secret) return secret.error().wrap("failed to reconstruct secret");
  return std::move(*secret);
}

Result<SecretString> Manager::CombineString() const {
  auto bytes = Combine();
  if (!bytes) return bytes.error();
  return SecretString(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::vector<std::string> Manager::ShareFiles() const {
  return findShareFiles(ShareDir(), sharePrefix(m_serverIndex));
}

bool Manager::Exists() const {
  const std::string dir = ShareDir();
  if (isMissing(dir)) return false;
  return static_cast<int64_t>(findShareFiles(dir, sharePrefix(m_serverIndex)).size()) >=
         m_threshold;
}

}  // namespace murl::custody
