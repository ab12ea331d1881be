#include "credential_source.h"

#include "derive/credentials.h"
#include "derive/mnemonic.h"
#include "secret_input.h"

namespace murl::server {
namespace {

Result<SecretString> masterMnemonic(const ServerOptions& o) {
  if (!o.mnemonicFile.empty()) return readSecretFile(o.mnemonicFile);
  if (o.promptMnemonic) return promptSecret("Master mnemonic: ");

  Result<SecretString> secret =
      o.secretFile.empty() ? promptSecret("Master secret: ") : readSecretFile(o.secretFile);
  if (!secret) return secret.error().wrap("failed to read master secret");
  Result<SecretString> passphrase = SecretString();
  if (!o.passphraseFile.empty()) {
    passphrase = readSecretFile(o.passphraseFile);
  } else if (o.secretFile.empty()) {
    passphrase = promptSecret("Passphrase (empty for none): ");
  }
  if (!passphrase) return passphrase.error().wrap("failed to read passphrase");

  auto mnemonic = derive::DeriveBaseIdentityMnemonic(secret->view(), passphrase->view());
  if (!mnemonic) return mnemonic.error().wrap("failed to derive mnemonic");
  return mnemonic;
}

}  // namespace

Result<std::vector<SecretString>> loadMnemonicWords(const ServerOptions& options) {
  auto mnemonic = masterMnemonic(options);
  if (!mnemonic) return mnemonic.error();
  std::vector<SecretString> words = derive::splitWords(mnemonic->view());
  if (static_cast<int64_t>(words.size()) != derive::kMasterWordCount) {
    return errorf("invalid mnemonic length: %zu words, expected %lld", words.size(),
                  static_cast<long long>(derive::kMasterWordCount));
  }
  return words;
}

}  // namespace murl::server
