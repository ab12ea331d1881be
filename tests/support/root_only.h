// Tests that need root: the identity switch, real accounts, PAM, the
// sandbox, scans of another process's memory. Each such test (or its
// fixture's SetUp) starts with
//
//   MURL_SKIP_UNLESS_ROOT("needs root: creates accounts");
//
// and never with a geteuid() check of its own. Without root the test is
// skipped with that reason, like any test whose precondition is missing,
// and a developer's run stays green. A skip counts as a pass, though, so a
// run that is meant to be root (CI runs as root: .ci/run exports
// MURL_REQUIRE_ROOT_TESTS=1) could lose every one of these tests to a
// change in how the suite is started without anyone noticing. Under
// MURL_REQUIRE_ROOT_TESTS=1 the macro therefore fails the test instead of
// skipping it.
//
// The skip message starts with kRootOnlySkipped: scripts/run-tests.sh
// fails a run with MURL_REQUIRE_ROOT_TESTS=1 that shows it anyway (a test
// process that lost the variable on its way, for example under sudo).
//
// A test that only adds cases when it runs as root (and checks the rest
// either way) needs no macro: it never skips.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "gtest/gtest.h"

namespace murl::testsupport {

inline constexpr std::string_view kRootOnlySkipped = "root-only test skipped: ";
inline constexpr const char* kRequireRootTestsVariable = "MURL_REQUIRE_ROOT_TESTS";

// Whether this run must run the root-only tests (MURL_REQUIRE_ROOT_TESTS=1).
inline bool rootTestsRequired() {
  const char* value = std::getenv(kRequireRootTestsVariable);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace murl::testsupport

// Skips the current test with `reason` unless the process runs as root; fails
// it instead when MURL_REQUIRE_ROOT_TESTS=1. For a test body or SetUp (it
// returns from the function).
#define MURL_SKIP_UNLESS_ROOT(reason)                                                      \
  do {                                                                                     \
    if (::geteuid() != 0) {                                                                \
      if (::murl::testsupport::rootTestsRequired()) {                                      \
        GTEST_FAIL() << "root-only test not run: " << (reason) << " (euid " << ::geteuid() \
                     << "), but " << ::murl::testsupport::kRequireRootTestsVariable        \
                     << "=1: this run must run the root-only tests";                       \
      }                                                                                    \
      GTEST_SKIP() << ::murl::testsupport::kRootOnlySkipped << (reason);                   \
    }                                                                                      \
  } while (0)
