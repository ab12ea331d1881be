// Directories that a secret may be written into: the directory and the ones
// above it out of other users' reach, with the fix named when they are not.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "custody/private_files.h"
#include "support/root_only.h"
#include "test_dir.h"

namespace murl::custody {
namespace {

namespace fs = std::filesystem;
using murl::testing::TempDir;

constexpr uid_t kNobody = 65534;

// "ok" or the error's message.
std::string verdict(const std::string& dir, DirectoryUse use = DirectoryUse::Private) {
  auto st = checkPrivateDirectory(dir, use);
  return st ? "ok" : st.error().message();
}

void makeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // past the umask
}

// The directories of a test live in a fresh 0700 directory under the
// system's temporary folder (sticky and root's: fine as a parent).
TEST(PrivateDirectory, OwnDirectoriesPassAndOpenOnesNameTheirFix) {
  TempDir top;
  const std::string t = top.path();
  const struct {
    std::string name;
    std::function<void()> make;
    std::string dir;               // checked
    std::string privateVerdict;    // for DirectoryUse::Private
    std::string exclusiveVerdict;  // for DirectoryUse::ExclusiveFile
  } cases[] = {
      {"own 0700", [&] { makeDir(t + "/own", 0700); }, t + "/own", "ok", "ok"},
      {"own 0755", [&] { makeDir(t + "/read", 0755); }, t + "/read", "ok", "ok"},
      {"group-writable", [&] { makeDir(t + "/gw", 0770); }, t + "/gw",
       t +
           "/gw is writable by its group (mode 0770), who can replace what lies below it: run "
           "chmod go-w " +
           t + "/gw",
       t +
           "/gw is writable by its group (mode 0770), who can replace what lies below it: run "
           "chmod go-w " +
           t + "/gw"},
      {"other-writable", [&] { makeDir(t + "/ow", 0703); }, t + "/ow",
       t +
           "/ow is writable by others (mode 0703), who can replace what lies below it: run "
           "chmod go-w " +
           t + "/ow",
       t +
           "/ow is writable by others (mode 0703), who can replace what lies below it: run "
           "chmod go-w " +
           t + "/ow"},
      {"a parent writable by all",
       [&] {
         makeDir(t + "/open", 0777);
         makeDir(t + "/open/cfg", 0700);
       },
       t + "/open/cfg",
       t +
           "/open is writable by group and others (mode 0777), who can replace what lies "
           "below it: run chmod go-w " +
           t + "/open",
       t +
           "/open is writable by group and others (mode 0777), who can replace what lies "
           "below it: run chmod go-w " +
           t + "/open"},
      {"a sticky parent, as /tmp",
       [&] {
         makeDir(t + "/sticky", 01777);
         makeDir(t + "/sticky/cfg", 0700);
       },
       t + "/sticky/cfg", "ok", "ok"},
      {"itself sticky and shared", [&] { makeDir(t + "/shared", 01777); }, t + "/shared",
       t + "/shared is shared with other users (mode 1777): use a directory of your own below it",
       "ok"},
      {"through an own symbolic link",
       [&] {
         makeDir(t + "/target", 0700);
         fs::create_symlink(t + "/target", t + "/link");
       },
       t + "/link", "ok", "ok"},
      {"a link to an open directory",
       [&] {
         makeDir(t + "/open2", 0777);
         fs::create_symlink(t + "/open2", t + "/link2");
       },
       t + "/link2",
       t +
           "/open2 is writable by group and others (mode 0777), who can replace what lies "
           "below it: run chmod go-w " +
           t + "/open2",
       t +
           "/open2 is writable by group and others (mode 0777), who can replace what lies "
           "below it: run chmod go-w " +
           t + "/open2"},
      {"an own link in an open directory",
       [&] {
         makeDir(t + "/open3", 0777);
         makeDir(t + "/target3", 0700);
         fs::create_symlink(t + "/target3", t + "/open3/link");
       },
       t + "/open3/link",
       t +
           "/open3 is writable by group and others (mode 0777), who can replace what lies "
           "below it: run chmod go-w " +
           t + "/open3",
       t +
           "/open3 is writable by group and others (mode 0777), who can replace what lies "
           "below it: run chmod go-w " +
           t + "/open3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.make());
    EXPECT_EQ(verdict(c.dir), c.privateVerdict);
    EXPECT_EQ(verdict(c.dir, DirectoryUse::ExclusiveFile), c.exclusiveVerdict);
  }
  EXPECT_EQ(verdict(t + "/none"), "resolve " + t + "/none: no such file or directory");
}

// Runs the check in a child process under uid and gid 65534: "ok", the
// error's message, or what went wrong on the way.
std::string verdictAsNobody(const std::string& dir, DirectoryUse use) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const gid_t group = kNobody;
    std::string out;
    if (::setgroups(1, &group) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      out = "cannot become nobody";
    } else {
      out = verdict(dir, use);
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Directories of other users; root's are fine above the user's own.
TEST(PrivateDirectory, OtherUsersDirectoriesAreRefusedAndRootsParentsAllowed) {
  MURL_SKIP_UNLESS_ROOT("needs root to give directories to another user");
  TempDir top;
  const std::string t = top.path();
  ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
  // Root (this test) and nobody, each with a directory of their own.
  makeDir(t + "/root-owned", 0755);
  makeDir(t + "/root-owned/nobodys", 0700);
  ASSERT_EQ(::chown((t + "/root-owned/nobodys").c_str(), kNobody, kNobody), 0);
  makeDir(t + "/foreign", 0700);
  ASSERT_EQ(::chown((t + "/foreign").c_str(), kNobody, kNobody), 0);
  makeDir(t + "/foreign-parent", 0755);
  ASSERT_EQ(::chown((t + "/foreign-parent").c_str(), kNobody, kNobody), 0);
  makeDir(t + "/foreign-parent/cfg", 0700);
  makeDir(t + "/own", 0700);
  fs::create_symlink(t + "/own", t + "/foreign-link");
  ASSERT_EQ(::lchown((t + "/foreign-link").c_str(), kNobody, kNobody), 0);

  const std::string nobody = "user nobody (uid 65534)";
  EXPECT_EQ(verdict(t + "/foreign"),
            t + "/foreign belongs to " + nobody + ", not to you: use a directory of your own");
  EXPECT_EQ(verdict(t + "/foreign", DirectoryUse::ExclusiveFile),
            t + "/foreign belongs to " + nobody + ", not to you: use a directory of your own");
  EXPECT_EQ(verdict(t + "/foreign-parent/cfg"),
            t + "/foreign-parent belongs to " + nobody +
                ", who can replace what lies below it: use a directory of your own");
  EXPECT_EQ(verdict(t + "/foreign-link"),
            t + "/foreign-link is a symbolic link that belongs to " + nobody +
                ", who can point it elsewhere: use a directory of your own");

  // As the user: a directory of their own below root's is fine; root's own
  // directory is not the user's to write secrets into, except for one file
  // created exclusively.
  EXPECT_EQ(verdictAsNobody(t + "/root-owned/nobodys", DirectoryUse::Private), "ok");
  EXPECT_EQ(verdictAsNobody(t + "/root-owned", DirectoryUse::Private),
            t + "/root-owned belongs to user root (uid 0), not to you: use a directory of your "
                "own");
  EXPECT_EQ(verdictAsNobody(t + "/root-owned", DirectoryUse::ExclusiveFile), "ok");
}

}  // namespace
}  // namespace murl::custody
