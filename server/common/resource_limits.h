// Resource limits as setrlimit takes them: what the server hands on to each
// session's shell and what a sandbox sets for itself.
#pragma once

#include <sys/resource.h>

#include <vector>

namespace murl::server {

// One resource limit, as setrlimit takes it.
struct ResourceLimit {
  __rlimit_resource_t resource;
  rlimit value;
};

// Every resource limit of this process as it is now. The server takes them
// at start-up, before it lowers any for itself, and gives them back to each
// shell.
std::vector<ResourceLimit> currentResourceLimits();

}  // namespace murl::server
