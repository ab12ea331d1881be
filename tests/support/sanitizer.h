// Whether this test binary runs under a sanitizer: their runtimes start
// threads of their own in every process and map terabytes of shadow memory,
// so thread counts and memory limits are checked differently there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MURL_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MURL_TEST_SANITIZER 1
#endif
#endif
