#include "resource_limits.h"

namespace murl::server {

std::vector<ResourceLimit> currentResourceLimits() {
  std::vector<ResourceLimit> out;
  for (int r = 0; r < RLIMIT_NLIMITS; ++r) {
    ResourceLimit l{static_cast<__rlimit_resource_t>(r), {}};
    if (::getrlimit(l.resource, &l.value) == 0) out.push_back(l);
  }
  return out;
}

}  // namespace murl::server
