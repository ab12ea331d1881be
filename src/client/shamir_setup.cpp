// The first-run dialogue that splits the master mnemonic into share files.
#include <cstdio>
#include <optional>

#include "client/client.h"
#include "custody/shamir.h"
#include "terminal/prompt.h"
#include "util/text.h"

namespace murl::client {

namespace {

// A decimal integer with an optional sign, or nothing.
std::optional<int64_t> parseAnswer(const std::string& word) {
  int64_t v = 0;
  if (!text::parseDecimal(word, v)) return std::nullopt;
  return v;
}

}  // namespace

custody::Manager MURLClient::getShamirManager() const {
  return custody::Manager::NewManager(configDir, serverIndex);
}

Status MURLClient::setupShamir(custody::BootstrapData& data) {
  int64_t k = 5;
  const auto kAnswer = parseAnswer(terminal::readAnswerWord(
      stdinFd, "Enter number of shares needed to reconstruct (default 5): "));
  if (kAnswer && *kAnswer >= 1 && *kAnswer <= 9) k = *kAnswer;

  int64_t n = 9;
  const auto nAnswer =
      parseAnswer(terminal::readAnswerWord(stdinFd, "Enter total number of shares (default 9): "));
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
