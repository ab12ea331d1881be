// The first-run dialogue that splits the master mnemonic into share files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "custody/shamir.h"
#include "terminal/prompt.h"

namespace murl::client {

namespace {

// A decimal integer with an optional sign, or nothing.
std::optional<int64_t> parseDecimal(const std::string& word) {
  if (word.empty()) return std::nullopt;
  size_t i = (word[0] == '+' || word[0] == '-') ? 1 : 0;
  if (i == word.size()) return std::nullopt;
  for (size_t k = i; k < word.size(); ++k) {
    if (word[k] < '0' || word[k] > '9') return std::nullopt;
  }
  errno = 0;
  const long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

custody::Manager MURLClient::getShamirManager() const {
  return custody::Manager::NewManager(configDir, serverIndex);
}

Status MURLClient::setupShamir(custody::BootstrapData& data) {
  int64_t k = 5;
  const auto kAnswer = parseDecimal(terminal::readAnswerWord(
      stdinFd, "Enter number of shares needed to reconstruct (default 5): "));
  if (kAnswer && *kAnswer >= 1 && *kAnswer <= 9) k = *kAnswer;

  int64_t n = 9;
  const auto nAnswer =
      parseDecimal(terminal::readAnswerWord(stdinFd, "Enter total number of shares (default 9): "));
  if (nAnswer && *nAnswer > k && *nAnswer < 20) n = *nAnswer;

  custody::Manager manager = getShamirManager();
  manager.WithThreshold(k).WithTotalShares(n);
  auto paths = manager.SplitString(mnemonic.view());
  if (!paths) return paths.error().wrap("failed to split secret");

  std::printf("\n🔐 Master secret split into %zu Shamir shares:\n", paths->size());
  for (size_t i = 0; i < paths->size(); ++i) {
    std::printf("   Share %zu: %s\n", i + 1, (*paths)[i].c_str());
  }
  std::printf("\n⚠️  You need %lld of %lld shares to reconstruct the master secret.\n",
              static_cast<long long>(k), static_cast<long long>(n));
  std::printf("⚠️  Store these shares in secure, separate locations!\n");
  std::fflush(stdout);
  data.MasterMnemonic.wipe();
  return {};
}

}  // namespace murl::client
