// The server's event log: one line per event on standard error, prefixed with
// the local date and time. Lines are written whole so that concurrent
// sessions never interleave inside a line. Callers never pass secrets.
#pragma once

namespace murl::server {

void logEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace murl::server
