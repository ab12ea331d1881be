// The served users' credentials from a directory of enrolment files, which
// clients wrote from their mnemonic: the server then holds no master secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "derive/enrolment.h"
#include "util/error.h"

namespace murl::server {

// Reads every "*.json" entry of dir, in name order. A file is refused, with
// one log line naming it and saying why, when it is not a regular file
// owned by root or by the server's own user with no group or other
// permission bits, when it does not decode, when its server index is not
// serverIndex, or when another file enrols the same user index (then every
// file enrolling that index is refused). The accepted records come back in
// user-index order. Only an unreadable directory is an error.
Result<std::vector<derive::Enrolment>> loadEnrolmentDir(const std::string& dir,
                                                        int64_t serverIndex);

// An accepted enrolment with the file it came from.
struct EnrolmentFile {
  std::string path;
  derive::Enrolment record;
};

// As loadEnrolmentDir, keeping each record's file name.
Result<std::vector<EnrolmentFile>> loadEnrolmentFiles(const std::string& dir, int64_t serverIndex);

}  // namespace murl::server
