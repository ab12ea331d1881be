#include "custody/private_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "util/fd.h"

namespace murl::custody {

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += reason;
  return Error(std::move(m));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

Status makePrivateDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemError("mkdir", dir, ENOTDIR);
  }
  const std::string clean = cleanPath(dir);
  // Walk down from the first element, creating what is missing.
  for (size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    const std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return systemError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// "user NAME (uid N)", or "uid N" for an id without a name.
std::string ownerName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

// The user's home directory, as written and resolved; empty when unknown.
std::set<std::string> homeDirectories(uid_t uid) {
  std::set<std::string> homes;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  std::string home;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  if (home.empty() || home[0] != '/') return homes;
  homes.insert(cleanPath(home));
  char resolved[PATH_MAX];
  if (::realpath(home.c_str(), resolved) != nullptr) homes.insert(resolved);
  return homes;
}

// One directory of the chain: `itself` for the directory written to.
Status checkDirectory(const std::string& path, const struct stat& st, uid_t uid, bool itself,
                      DirectoryUse use) {
  const bool ownerOk =
      st.st_uid == uid || (st.st_uid == 0 && !(itself && use == DirectoryUse::Private));
  if (!ownerOk) {
    return Error(path + " belongs to " + ownerName(st.st_uid) +
                 (itself ? ", not to you" : ", who can replace what lies below it") +
                 ": use a directory of your own");
  }
  const mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
  if (writable == 0) return {};
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if (sticky && (!itself || use == DirectoryUse::ExclusiveFile)) return {};
  const std::string mode = format("mode %04o", static_cast<unsigned>(st.st_mode & 07777));
  if (sticky) {
    return Error(path + " is shared with other users (" + mode +
                 "): use a directory of your own below it");
  }
  const char* who = writable == (S_IWGRP | S_IWOTH) ? "group and others"
                    : writable == S_IWGRP           ? "its group"
                                                    : "others";
  return Error(path + " is writable by " + who + " (" + mode +
               "), who can replace what lies below it: run chmod go-w " + path);
}

}  // namespace

Status checkPrivateDirectory(const std::string& dir, DirectoryUse use) {
  const uid_t uid = ::geteuid();
  std::string absolute = dir.empty() ? "." : dir;
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return systemError("getcwd for", dir, errno);
    absolute = std::string(cwd) + "/" + absolute;
  }
  absolute = cleanPath(absolute);
  char resolvedBuf[PATH_MAX];
  if (::realpath(absolute.c_str(), resolvedBuf) == nullptr) {
    return systemError("resolve", dir, errno);
  }
  const std::string resolved = resolvedBuf;
  const std::set<std::string> homes = homeDirectories(uid);
  const auto last = [&](const std::string& p) { return p == "/" || homes.count(p) != 0; };

  // As resolved: the directories that really hold what is written.
  for (std::string p = resolved;; p = parentOf(p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return systemError("stat", p, errno);
    if (!S_ISDIR(st.st_mode)) return systemError("check", p, ENOTDIR);
    if (Status s = checkDirectory(p, st, uid, p == resolved, use); !s) return s;
    if (last(p)) break;
  }
  // As written: a symbolic link on the way is followed on every later
  // access, so whoever may change it (or the directory it lies in) could
  // point it elsewhere.
  for (std::string p = absolute;; p = parentOf(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return systemError("stat", p, errno);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != uid && st.st_uid != 0) {
        return Error(p + " is a symbolic link that belongs to " + ownerName(st.st_uid) +
                     ", who can point it elsewhere: use a directory of your own");
      }
    } else if (S_ISDIR(st.st_mode) && p != absolute) {
      if (Status s = checkDirectory(p, st, uid, false, use); !s) return s;
    }
    if (last(p)) break;
  }
  return {};
}

Result<SecretString> readFileBounded(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return systemError("read", path, EISDIR);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
    return errorf("%s: file larger than %zu bytes", path.c_str(), maxBytes);
  }
  SecretString out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      secureWipe(buf, sizeof buf);
      return systemError("read", path, err);
    }
    if (n == 0) break;
    // The size may change under us (a file still being written, /proc):
    // the bound holds for what is actually read, not what stat said.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      secureWipe(buf, sizeof buf);
      return errorf("%s: file larger than %zu bytes", path.c_str(), maxBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  secureWipe(buf, sizeof buf);
  return out;
}

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets mode 0600 (the umask may have taken bits away, never added any),
// writes all of data, flushes it to the disk and closes fd. On failure the
// descriptor is closed and `created`, the file just made, removed; the
// error names `path`.
Status fillPrivateFile(UniqueFd& fd, const std::string& created, const std::string& path,
                       std::span<const uint8_t> data) {
  auto fail = [&](std::string_view op, int err) -> Status {
    fd.reset();
    ::unlink(created.c_str());
    return systemError(op, path, err);
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(created.c_str());
    return systemError("close", path, err);
  }
  return {};
}

}  // namespace

Status writePrivateFileAtomic(const std::string& path, std::span<const uint8_t> data) {
  const std::string dir = dirOf(path);
  // The temporary name starts with ".tmp-" so that a leftover from a crash
  // never matches a share-file or bootstrap-file name.
  std::string tmpl = joinPath(dir, ".tmp-" + baseOf(path) + ".XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) return systemError("open", path, errno);
  const std::string tmp(name.data());
  if (Status s = fillPrivateFile(fd, tmp, path, data); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return systemError("rename", path, err);
  }
  // Make the rename itself durable. A directory that cannot be opened or
  // flushed does not undo the replacement, which has already happened.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

Status writePrivateFileExclusive(const std::string& path, std::span<const uint8_t> data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return systemError("create", path, errno);
  return fillPrivateFile(fd, path, path, data);
}

}  // namespace murl::custody
