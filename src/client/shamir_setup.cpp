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
  // A threshold of 1 would make every share the secret itself, and fewer
  // shares than the threshold could never rebuild it: both are asked again
  // rather than mapped to a default the user did not choose. An empty or
  // unreadable answer (end of input included) takes the default, so the
  // questions cannot repeat for ever.
  int64_t k = 5;
  for (;;) {
    const auto answer = parseAnswer(terminal::readAnswerWord(
        stdinFd, "Enter number of shares needed to reconstruct (default 5): "));
    if (answer && *answer == 1) {
      std::printf(
          "⚠️  At least 2 shares must be needed, or each share is the secret itself.\n");
      continue;
    }
    if (answer && *answer >= 2 && *answer <= 9) k = *answer;
    break;
  }

  int64_t n = 9;
  for (;;) {
    const auto answer = parseAnswer(
        terminal::readAnswerWord(stdinFd, "Enter total number of shares (default 9): "));
    if (answer && *answer < k) {
      std::printf("⚠️  The total cannot be less than the %lld shares needed.\n",
                  static_cast<long long>(k));
      continue;
    }
    if (answer && *answer > k && *answer < 20) n = *answer;
    break;
  }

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
