// The client's credentials, as operations on MURLClient over the pure
// derivations of the derive layer.
#include "derive/credentials.h"

#include "client/client.h"
#include "derive/mnemonic.h"

namespace murl::client {

Status MURLClient::deriveMnemonic() {
  // A mnemonic loaded from the bootstrap file is kept as it is (its word
  // count is not enforced on that path).
  if (!mnemonic.empty()) return {};
  auto derived = derive::DeriveBaseIdentityMnemonic(masterSecret.view(), passphrase.view());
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
  auto words = derive::deriveKnockWords(mnemonicWords, serverIndex, userIndex);
  if (!words) return words.error();
  knockWords = std::move(*words);
  return {};
}

Status MURLClient::derivePepper() {
  if (auto s = deriveMnemonic(); !s) return s;
  auto pepper = derive::derivePepper(mnemonicWords, serverIndex);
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
  auto keys = derive::deriveSessionKeys(mnemonicWords, serverIndex, userIndex);
  if (!keys) return keys.error();
  return SessionKeys{std::move(keys->clientToServer), std::move(keys->serverToClient)};
}

}  // namespace murl::client
