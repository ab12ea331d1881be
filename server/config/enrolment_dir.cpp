#include "enrolment_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "event_log.h"
#include "util/fd.h"

namespace murl::server {
namespace {

// The file's content, once its kind, owner and mode pass. Opened without
// following a symbolic link, and checked on the descriptor that is read, so
// that the file cannot be swapped between the check and the read.
Result<SecretString> readEnrolmentFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error("a symbolic link (give the file itself)");
    return errorf("cannot open: %s", std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errorf("cannot stat: %s", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return errorf("owned by uid %u: it must belong to root or to the server's user (uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return errorf("permissions %04o are too open: the file must be mode 0600",
                  static_cast<unsigned>(st.st_mode & 07777));
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > derive::kMaxEnrolmentFileSize) {
    return errorf("larger than %zu bytes", derive::kMaxEnrolmentFileSize);
  }
  SecretString content;
  content.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      secureWipe(buf, sizeof buf);
      return errorf("cannot read: %s", std::strerror(err));
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > derive::kMaxEnrolmentFileSize) {
      secureWipe(buf, sizeof buf);
      return errorf("larger than %zu bytes", derive::kMaxEnrolmentFileSize);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  secureWipe(buf, sizeof buf);
  return content;
}

// The directory, opened and checked: whoever may write to it may put an
// enrolment file of their own in it, or take one away.
Result<DIR*> openEnrolmentDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return errorf("cannot read enrolment directory %s: %s", dir.c_str(), std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errorf("cannot stat enrolment directory %s: %s", dir.c_str(), std::strerror(errno));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return errorf(
        "enrolment directory %s is owned by uid %u: it must belong to root or to the server's "
        "user (uid %u)",
        dir.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errorf(
        "enrolment directory %s is writable by group or others (mode %04o): make it mode 0700",
        dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) {
    return errorf("cannot read enrolment directory %s: %s", dir.c_str(), std::strerror(errno));
  }
  (void)fd.release();  // the stream owns it now
  return d;
}

}  // namespace

std::string refusalText(const std::string& path, const std::string& why) {
  return "enrolment file " + path + " refused: " + why;
}

namespace {

// The names of the enrolment files in `dir`, sorted.
Result<std::vector<std::string>> enrolmentFileNames(const std::string& dir) {
  auto opened = openEnrolmentDir(dir);
  if (!opened) return opened.error();
  std::vector<std::string> names;
  DIR* d = *opened;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    // Hidden files are left alone, as editors and copies leave them.
    if (name.size() > 5 && name.ends_with(".json") && name.front() != '.') {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The enrolment in file `path` for this server, or the reason it is refused.
Result<EnrolmentFile> readEnrolment(std::string path, int64_t serverIndex) {
  auto text = readEnrolmentFile(path);
  if (!text) return text.error();
  auto record = derive::decodeEnrolment(text->view());
  if (!record) return record.error();
  if (record->serverIndex != serverIndex) {
    return errorf("it is for server %07lld, this is server %07lld",
                  static_cast<long long>(record->serverIndex), static_cast<long long>(serverIndex));
  }
  return EnrolmentFile{std::move(path), std::move(*record)};
}

// A user index enrolled twice: which file is right cannot be told, so
// neither is taken.
void takeUnique(std::vector<EnrolmentFile>& candidates, EnrolmentScan& scan) {
  std::map<int64_t, std::vector<size_t>> byUser;
  for (size_t i = 0; i < candidates.size(); ++i) {
    byUser[candidates[i].record.userIndex].push_back(i);
  }
  for (const auto& [user, files] : byUser) {
    if (files.size() == 1) {
      scan.accepted.push_back(std::move(candidates[files.front()]));
      continue;
    }
    for (const size_t c : files) {
      std::string others;
      for (const size_t o : files) {
        if (o == c) continue;
        others += others.empty() ? "" : ", ";
        others += candidates[o].path;
      }
      scan.refused.push_back(refusalText(
          candidates[c].path, format("user %03lld is enrolled more than once (also in %s)",
                                     static_cast<long long>(user), others.c_str())));
    }
  }
}

}  // namespace

Result<EnrolmentScan> scanEnrolmentDir(const std::string& dir, int64_t serverIndex) {
  auto names = enrolmentFileNames(dir);
  if (!names) return names.error();
  EnrolmentScan scan;
  std::vector<EnrolmentFile> candidates;
  for (const std::string& name : *names) {
    std::string path = dir;
    if (!path.ends_with('/')) path += '/';
    path += name;
    auto file = readEnrolment(path, serverIndex);
    if (!file) {
      scan.refused.push_back(refusalText(path, file.error().message()));
      continue;
    }
    candidates.push_back(std::move(*file));
  }
  takeUnique(candidates, scan);
  return scan;
}

Result<std::vector<derive::Enrolment>> loadEnrolmentDir(const std::string& dir,
                                                        int64_t serverIndex) {
  auto scan = scanEnrolmentDir(dir, serverIndex);
  if (!scan) return scan.error();
  for (const std::string& line : scan->refused) {
    logEvent(LogPriority::Warning, "%s", line.c_str());
  }
  std::vector<derive::Enrolment> records;
  records.reserve(scan->accepted.size());
  for (EnrolmentFile& f : scan->accepted) records.push_back(std::move(f.record));
  return records;
}

}  // namespace murl::server
