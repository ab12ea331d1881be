#include "derive/text.h"

#include "crypto/crypto.h"
#include "util/text.h"

namespace murl::derive {

Result<SecretString> normalizeNFKD(std::string_view typed) {
  SecretString out;
  out.reserve(typed.size() * 2);
  size_t i = 0;
  while (i < typed.size()) {
    // Longest run of valid UTF-8, normalised as one piece.
    size_t j = i;
    char32_t cp = 0;
    while (j < typed.size()) {
      const size_t n = text::decodeUtf8(typed, j, cp);
      if (n == 0) break;
      j += n;
    }
    if (j > i) {
      auto piece = crypto::nfkd(typed.substr(i, j - i));
      if (!piece) return piece.error();
      out.append(piece->view());
      i = j;
    } else {
      out.push_back(typed[i]);  // invalid byte: kept as it is
      ++i;
    }
  }
  return out;
}

}  // namespace murl::derive
