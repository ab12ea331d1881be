// The served users' credentials from a directory of enrolment files, which
// clients wrote from their mnemonic: the server then holds no master secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "derive/enrolment.h"
#include "util/error.h"

namespace murl::server {

// An accepted enrolment with the file it came from.
struct EnrolmentFile {
  std::string path;
  derive::Enrolment record;
};

// What a directory of enrolment files holds for this server.
struct EnrolmentScan {
  std::vector<EnrolmentFile> accepted;  // in user-index order
  // One line per refused file, naming it and saying why (refusalText);
  // the server logs them, --check-config prints them as warnings.
  std::vector<std::string> refused;
};

// Reads every "*.json" entry of dir, in name order. The directory itself
// must be owned by root or by the server's own user and writable by nobody
// else: otherwise, or when it cannot be read, the whole scan is an error. A
// file is refused when it is not a regular file owned by root or by the
// server's own user with no group or other permission bits, when it does
// not decode, when its server index is not serverIndex, or when another
// file enrols the same user index (then every file enrolling that index is
// refused).
Result<EnrolmentScan> scanEnrolmentDir(const std::string& dir, int64_t serverIndex);

// "enrolment file PATH refused: WHY", the one wording of a refusal.
std::string refusalText(const std::string& path, const std::string& why);

// As scanEnrolmentDir, with each refusal logged as a warning, and the
// accepted records only.
Result<std::vector<derive::Enrolment>> loadEnrolmentDir(const std::string& dir,
                                                        int64_t serverIndex);

}  // namespace murl::server
