// Argon2id: murl's engine against libargon2, the argon2 command-line tool
// and Go's golang.org/x/crypto/argon2, same inputs, each in its own process
// so that peak resident memory is measured per implementation.
//
//   argon2_bench [--rounds N] [--go PATH] [--cli PATH]
//       runs every implementation N times on each parameter set, rotating
//       the order, and prints wall times, peak RSS and per-round ratios.
//   argon2_bench run IMPL PASSES KIB LANES SALT < password
//       one derivation (IMPL: engine, engine-avx512, engine-avx2,
//       engine-portable, libargon2); prints the hex tag.
#include <argon2.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "crypto/argon2/argon2_engine.h"
#include "crypto/crypto.h"

extern char** environ;

namespace {

using murl::crypto::argon2::Target;

constexpr size_t kTagLength = 64;
const char* const kPassword = "stone river candle amber orbit violet hollow meadow ember";
const char* const kSalt = "murl-session:0001000-001";

int runOne(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: argon2_bench run IMPL PASSES KIB LANES SALT < password\n");
    return 2;
  }
  const std::string impl = argv[2];
  const auto passes = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto kib = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const auto lanes = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  const std::string salt = argv[6];
  std::string password((std::istreambuf_iterator<char>(std::cin)), {});
  std::vector<uint8_t> tag(kTagLength);
  const murl::crypto::argon2::Inputs in{murl::asBytes(password), murl::asBytes(salt), {}, {}};
  if (impl == "libargon2") {
    if (argon2id_hash_raw(passes, kib, lanes, password.data(), password.size(), salt.data(),
                          salt.size(), tag.data(), tag.size()) != ARGON2_OK) {
      return 1;
    }
  } else {
    Target target = murl::crypto::argon2::bestTarget();
    if (impl == "engine-avx512") target = Target::Avx512;
    if (impl == "engine-avx2") target = Target::Avx2;
    if (impl == "engine-portable") target = Target::Portable;
    const auto s = murl::crypto::argon2::argon2idWith(target, tag, in, {passes, kib, lanes});
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", murl::crypto::hexLower(tag).c_str());
  return 0;
}

struct Outcome {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
  std::string tag;
};

// Runs argv with the password on stdin; times the whole process and takes
// its peak resident set from wait4.
Outcome spawnTimed(const std::vector<std::string>& args) {
  Outcome o;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return o;
  }
  const ssize_t w = write(in[1], kPassword, std::strlen(kPassword));
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) o.tag.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.peakKiB = ru.ru_maxrss;
  o.ok = w == static_cast<ssize_t>(std::strlen(kPassword)) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
  o.tag = o.tag.substr(0, o.tag.find_first_of(" \n"));
  return o;
}

struct Impl {
  std::string name;
  std::vector<std::string> args;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int runTable(int argc, char** argv) {
  int rounds = 3;
  std::string goPath, cliPath = "argon2";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--go") goPath = argv[i + 1];
    if (opt == "--cli") cliPath = argv[i + 1];
  }
  const std::string self = "/proc/self/exe";
  char selfPath[4096];
  const ssize_t len = readlink(self.c_str(), selfPath, sizeof selfPath - 1);
  if (len <= 0) return 1;
  selfPath[len] = 0;

  struct Shape {
    uint32_t passes, kib, lanes;
  };
  int failures = 0;
  for (const Shape s : {Shape{8, 262144, 4}, Shape{1, 65536, 4}}) {
    const std::string t = std::to_string(s.passes), k = std::to_string(s.kib),
                      p = std::to_string(s.lanes);
    std::vector<Impl> impls;
    impls.push_back({"murl engine", {selfPath, "run", "engine", t, k, p, kSalt}});
    if (murl::crypto::argon2::targetSupported(Target::Avx2) &&
        murl::crypto::argon2::bestTarget() != Target::Avx2) {
      impls.push_back({"murl engine (avx2)", {selfPath, "run", "engine-avx2", t, k, p, kSalt}});
    }
    impls.push_back({"libargon2", {selfPath, "run", "libargon2", t, k, p, kSalt}});
    impls.push_back(
        {"argon2 tool", {cliPath, kSalt, "-id", "-t", t, "-k", k, "-p", p, "-l", "64", "-r"}});
    if (!goPath.empty()) {
      impls.push_back(
          {"Go x/crypto/argon2", {goPath, "-t", t, "-k", k, "-p", p, "-l", "64", kSalt}});
    }
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, long> peak;
    std::vector<double> vsGo, vsCli;
    std::string reference;
    for (int r = 0; r < rounds; ++r) {
      std::map<std::string, double> round;
      for (size_t i = 0; i < impls.size(); ++i) {
        const Impl& im = impls[(i + static_cast<size_t>(r)) % impls.size()];
        const Outcome o = spawnTimed(im.args);
        if (!o.ok) {
          std::fprintf(stderr, "%s failed\n", im.name.c_str());
          ++failures;
          continue;
        }
        if (reference.empty()) reference = o.tag;
        if (o.tag != reference) {
          std::fprintf(stderr, "%s: tag differs: %s\n", im.name.c_str(), o.tag.c_str());
          ++failures;
        }
        times[im.name].push_back(o.seconds);
        peak[im.name] = std::max(peak[im.name], o.peakKiB);
        round[im.name] = o.seconds;
      }
      if (round.count("murl engine") && round.count("Go x/crypto/argon2")) {
        vsGo.push_back(round["murl engine"] / round["Go x/crypto/argon2"]);
      }
      if (round.count("murl engine") && round.count("argon2 tool")) {
        vsCli.push_back(round["murl engine"] / round["argon2 tool"]);
      }
    }
    std::printf("\nArgon2id %u MiB, %u passes, %u lanes, 64-byte tag (%d rounds)\n", s.kib / 1024,
                s.passes, s.lanes, rounds);
    std::printf("%-22s %10s %10s %14s %14s\n", "implementation", "min s", "median s",
                "peak RSS MiB", "RSS - memory");
    for (const Impl& im : impls) {
      auto& v = times[im.name];
      if (v.empty()) continue;
      std::printf("%-22s %10.3f %10.3f %14.1f %14.1f\n", im.name.c_str(),
                  *std::min_element(v.begin(), v.end()), median(v), peak[im.name] / 1024.0,
                  (peak[im.name] - static_cast<long>(s.kib)) / 1024.0);
    }
    auto ratios = [](const char* what, std::vector<double> v) {
      if (v.empty()) return;
      std::sort(v.begin(), v.end());
      std::printf("murl engine / %-18s median %.2f  range %.2f-%.2f (per round)\n", what, median(v),
                  v.front(), v.back());
    };
    ratios("Go", vsGo);
    ratios("argon2 tool", vsCli);
    std::printf("tag %s\n", reference.c_str());
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) return runOne(argc, argv);
  return runTable(argc, argv);
}
