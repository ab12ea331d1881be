// The server's event log: one line per event on standard error, prefixed with
// the local date and time. Lines are written whole so that concurrent
// sessions never interleave inside a line. Callers never pass secrets.
//
// When standard error is the journal (systemd names its stream in
// $JOURNAL_STREAM), each line instead starts with its syslog priority,
// "<3>", "<4>" or "<6>", which the journal keeps apart from the text, and
// carries no time stamp: the journal records its own.
#pragma once

namespace murl::server {

// syslog(3) levels, as the journal reads them from a "<N>" prefix.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// An informational line.
// Settles everything the log needs from outside (the time zone, where
// standard error goes) for a process about to lose the means to look.
void prepareEventLog();

void logEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Warnings are refusals and failed logins; errors, failures that stop the server.
void logEvent(LogPriority priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace murl::server
