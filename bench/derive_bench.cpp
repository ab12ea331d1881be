// The two memory-hard derivations of a run, timed and measured as a user
// meets them, beside the argon2 command-line tool on the same parameters:
//
//   master mnemonic     Argon2id 256 MiB, 8 passes, 4 lanes (first run only)
//   per-run credential  Argon2id  64 MiB, 1 pass,   4 lanes (three per run)
//
// Each measurement is its own process (this program re-executed, or the
// argon2 tool), so the peak resident memory reported is that of one
// derivation and nothing else.
//
//   derive_bench [--rounds N] [--cli PATH]
//   derive_bench run mnemonic|credential|baseline   (one process; used internally)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "derive/credentials.h"
#include "derive/mnemonic.h"

extern char** environ;

namespace {

const char* const kSecret = "correct-horse-battery";
const char* const kPassphrase = "staple";
const char* const kMnemonic = "stone river candle amber orbit violet hollow meadow ember";

struct Case {
  const char* name;
  const char* what;
  unsigned passes;
  unsigned memoryKiB;
};
const Case kCases[] = {
    {"mnemonic", "master mnemonic (256 MiB, t=8, p=4)", 8, 262144},
    {"credential", "per-run credential (64 MiB, t=1, p=4)", 1, 65536},
};

int runOne(const std::string& which) {
  if (which == "mnemonic") {
    auto m = murl::derive::DeriveBaseIdentityMnemonic(kSecret, kPassphrase);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (which == "credential") {
    const auto words = murl::derive::splitWords(kMnemonic);
    auto p = murl::derive::derivePepper(words, 1000);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (which == "baseline") return 0;  // start-up only: word lists verified
  std::fprintf(stderr, "unknown derivation %s\n", which.c_str());
  return 2;
}

struct Sample {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
};

// Spawns argv (stdin from `input` when not empty) and waits, with the
// child's own peak RSS from wait4.
Sample measure(const std::vector<std::string>& args, const std::string& input) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2];
  if (pipe(in) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    return {};
  }
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peakKiB = ru.ru_maxrss;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) return runOne(argv[2]);

  int rounds = 3;
  std::string cli = "/usr/bin/argon2";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--cli") == 0 && i + 1 < argc) {
      cli = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--cli PATH]\n", argv[0]);
      return 2;
    }
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  const bool haveCli = access(cli.c_str(), X_OK) == 0;

  const Sample base = measure({self, "run", "baseline"}, "");
  std::printf("%d rounds each, medians; peak RSS is the process's maximum resident set\n", rounds);
  std::printf("murl process without any derivation (libraries, word lists): %.1f MiB\n\n",
              static_cast<double>(base.peakKiB) / 1024.0);
  std::printf("%-40s %9s %9s %7s %12s %12s %12s\n", "derivation", "murl s", "argon2 s", "ratio",
              "murl RSS", "argon2 RSS", "murl extra");
  int failures = 0;
  for (const Case& c : kCases) {
    std::vector<double> ours, theirs, ourRss, theirRss;
    for (int r = 0; r < rounds; ++r) {
      // Alternate the order so neither side always runs on a warmer machine.
      for (int k = 0; k < 2; ++k) {
        if ((k + r) % 2 == 0) {
          const Sample s = measure({self, "run", c.name}, "");
          failures += !s.ok;
          ours.push_back(s.seconds);
          ourRss.push_back(static_cast<double>(s.peakKiB));
        } else if (haveCli) {
          const Sample s = measure({cli, "derive-bench-salt", "-id", "-t", std::to_string(c.passes),
                                    "-k", std::to_string(c.memoryKiB), "-p", "4", "-l", "64", "-r"},
                                   kMnemonic);
          failures += !s.ok;
          theirs.push_back(s.seconds);
          theirRss.push_back(static_cast<double>(s.peakKiB));
        }
      }
    }
    const double o = median(ours), t = median(theirs);
    const double oRss = median(ourRss) / 1024.0, tRss = median(theirRss) / 1024.0;
    std::printf("%-40s %9.3f %9.3f %7.2f %9.1f MiB %9.1f MiB %9.1f MiB\n", c.what, o, t,
                t > 0 ? o / t : 0.0, oRss, tRss, oRss - c.memoryKiB / 1024.0);
  }
  if (!haveCli) std::printf("\n(argon2 tool not found at %s: no comparison)\n", cli.c_str());
  std::printf("\nratio = murl time / argon2 time (1.0 or less: no slower than the tool)\n");
  std::printf("murl extra = murl peak RSS above the Argon2 memory itself\n");
  return failures == 0 ? 0 : 1;
}
