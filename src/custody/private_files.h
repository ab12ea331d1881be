// Files that only their owner may read: lexical path handling, directory
// creation with mode 0700, bounded whole-file reads, atomic replacement and
// exclusive creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace murl::custody {

// Lexical clean-up of a path: doubled separators, "." and ".." elements are
// resolved without looking at the file system; "" becomes ".".
std::string cleanPath(std::string_view path);
// dir joined with name, cleaned; an empty dir stands for the current one.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates dir and every missing parent with mode 0700 (before the umask).
// An existing directory is fine; an existing non-directory is an error.
Status makePrivateDirs(const std::string& dir);

// How a checked directory is written to.
enum class DirectoryUse {
  // Files are replaced and subdirectories made in it (the configuration and
  // share directories): no one else may create anything in it.
  Private,
  // One file is created in it, exclusively and never replaced: a sticky
  // directory that others may write to (/tmp) is fine as well.
  ExclusiveFile,
};

// Whether a secret written into the existing directory dir stays out of
// other users' reach. dir must belong to this process's user (for Private)
// and no one else may write to it; every directory above it, up to the
// user's home directory (inclusive) or up to / for a directory outside it,
// must belong to the user or to root and be writable by no one else, unless
// it is sticky (as /tmp is: no one can rename or remove what they do not
// own in it). The directories are checked both along the path as written
// (where a symbolic link must belong to the user or to root) and along the
// resolved path. The error names the directory and what fixes it.
Status checkPrivateDirectory(const std::string& dir, DirectoryUse use = DirectoryUse::Private);

// Reads a whole file, refusing one larger than maxBytes.
Result<SecretString> readFileBounded(const std::string& path, size_t maxBytes);

// Replaces path with data so that a reader sees either the old or the new
// content, never a truncated file: a temporary file in the same directory
// is written with mode 0600, flushed to disk and renamed over path, and the
// directory entry is flushed too.
Status writePrivateFileAtomic(const std::string& path, std::span<const uint8_t> data);

// Creates path with mode 0600 and writes data to it, flushed to disk. The
// file must not exist yet (O_EXCL; a symbolic link there counts as
// existing): nothing is ever overwritten. A failed write removes the file.
Status writePrivateFileExclusive(const std::string& path, std::span<const uint8_t> data);

// "op path: reason" for the current errno, in lower case as the rest of
// the error chains are.
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace murl::custody
