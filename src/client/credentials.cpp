// The client's credentials, as operations on MURLClient over the pure
// derivations of the derive layer.
#include "derive/credentials.h"

#include <chrono>
#include <exception>
#include <future>
#include <span>
#include <string>

#include "client/client.h"
#include "derive/mnemonic.h"
#include "terminal/progress.h"

namespace murl::client {

Result<SecretString> deriveMasterMnemonic(std::string_view masterSecret,
                                          std::string_view passphrase) {
  const terminal::Progress progress("deriving master mnemonic (256 MiB)");
  return derive::DeriveBaseIdentityMnemonic(masterSecret, passphrase);
}

Status MURLClient::deriveMnemonic() {
  // A mnemonic loaded from the bootstrap file is kept as it is (its word
  // count is not enforced on that path).
  if (!mnemonic.empty()) return {};
  auto derived = deriveMasterMnemonic(masterSecret.view(), passphrase.view());
  if (!derived) return derived.error().wrap("failed to derive mnemonic");
  mnemonic = std::move(*derived);
  mnemonicWords = derive::splitWords(mnemonic.view());
  if (mnemonicWords.size() != derive::kMasterWordCount) {
    return errorf("invalid mnemonic length: %zu", mnemonicWords.size());
  }
  return {};
}

Result<std::string> MURLClient::deriveUsernameFromIndex() {
  if (auto s = deriveMnemonic(); !s) return s.error();
  return derive::deriveUsername(mnemonicWords, userIndex);
}

Status MURLClient::deriveKnockWords() {
  if (auto s = deriveMnemonic(); !s) return s;
  auto words = [&] {
    const terminal::Progress progress("deriving knock words (64 MiB)");
    return derive::deriveKnockWords(mnemonicWords, serverIndex, userIndex);
  }();
  if (!words) return words.error();
  knockWords = std::move(*words);
  return {};
}

Status MURLClient::derivePepper() {
  if (auto s = deriveMnemonic(); !s) return s;
  auto pepper = [&] {
    const terminal::Progress progress("deriving pepper (64 MiB)");
    return derive::derivePepper(mnemonicWords, serverIndex);
  }();
  if (!pepper) return pepper.error();
  pepperBytes = std::move(*pepper);
  return {};
}

std::string MURLClient::getKnockHash(std::string_view word) {
  if (!pepperBytes && !derivePepper()) return {};
  return derive::knockHash(*pepperBytes, word);
}

namespace {

Result<MURLClient::SessionKeys> sessionKeysFrom(std::span<const SecretString> words,
                                                int64_t serverIndex, int64_t userIndex) {
  auto keys = derive::deriveSessionKeys(words, serverIndex, userIndex);
  if (!keys) return keys.error();
  return MURLClient::SessionKeys{std::move(keys->clientToServer), std::move(keys->serverToClient)};
}

}  // namespace

void MURLClient::startSessionKeyDerivation() {
  if (pendingSessionKeys.valid() || mnemonicWords.empty()) return;
  // The worker owns copies of its inputs (wiped when it ends), so it never
  // reads a field of the client. It must stay silent: the main thread is
  // printing the knock meanwhile, and a second progress line would garble
  // it; the wait in deriveSessionKeys shows the indicator instead.
  try {
    pendingSessionKeys =
        std::async(std::launch::async,
                   [words = mnemonicWords, server = serverIndex,
                    user = userIndex]() noexcept -> Result<SessionKeys> {
                     try {
                       return sessionKeysFrom(words, server, user);
                     } catch (const std::exception& e) {
                       return Error(std::string("session key derivation: ") + e.what());
                     }
                   });
  } catch (const std::exception&) {
    // No thread to be had: the keys are derived in line when needed.
    pendingSessionKeys = {};
  }
}

void MURLClient::discardSessionKeyDerivation() {
  if (!pendingSessionKeys.valid()) return;
  pendingSessionKeys.wait();
  pendingSessionKeys = {};  // the keys are wiped with the shared state
}

Result<MURLClient::SessionKeys> MURLClient::deriveSessionKeys() {
  if (pendingSessionKeys.valid()) {
    if (pendingSessionKeys.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const terminal::Progress progress("deriving session keys (64 MiB)");
      pendingSessionKeys.wait();
    }
    auto keys = pendingSessionKeys.get();  // leaves the future empty
    return keys;
  }
  if (auto s = deriveMnemonic(); !s) return s.error();
  const terminal::Progress progress("deriving session keys (64 MiB)");
  return sessionKeysFrom(mnemonicWords, serverIndex, userIndex);
}

}  // namespace murl::client
