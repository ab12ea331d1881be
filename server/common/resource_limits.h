// The resource limits a process runs under, as setrlimit takes them: the
// server takes its own at start-up and hands them on to each shell, and a
// sandbox sets its own.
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
