// The client's credentials, as operations on MURLClient over the pure
// derivations of the derive layer.
#include "derive/credentials.h"

#include "client/client.h"
#include "derive/mnemonic.h"
#include "terminal/progress.h"

namespace murl::client {

Status MURLClient::deriveMnemonic() {
  // A mnemonic loaded from the bootstrap file is kept as it is (its word
  // count is not enforced on that path).
  if (!mnemonic.empty()) return {};
  // Each Argon2id computation below takes a noticeable time; the indicator
  // shows on a terminal's standard error only and is erased when it ends.
  auto derived = [&] {
    const terminal::Progress progress("deriving master mnemonic (256 MiB)");
    return derive::DeriveBaseIdentityMnemonic(masterSecret.view(), passphrase.view());
  }();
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

Result<MURLClient::SessionKeys> MURLClient::deriveSessionKeys() {
  if (auto s = deriveMnemonic(); !s) return s.error();
  auto keys = [&] {
    const terminal::Progress progress("deriving session keys (64 MiB)");
    return derive::deriveSessionKeys(mnemonicWords, serverIndex, userIndex);
  }();
  if (!keys) return keys.error();
  return SessionKeys{std::move(keys->clientToServer), std::move(keys->serverToClient)};
}

}  // namespace murl::client
