#include "channel/extensions.h"

#include <algorithm>

namespace murl::channel {

bool ConnectionExtensions::has(std::string_view name) const {
  return std::find(features.begin(), features.end(), name) != features.end();
}

}  // namespace murl::channel
