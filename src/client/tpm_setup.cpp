#include <cstdio>

#include "client/client.h"
#include "client/info_output.h"
#include "custody/tpm.h"

namespace murl::client {

Status MURLClient::setupTPM(custody::BootstrapData& data) {
  if (!tpmAvailable || !tpmDevice) return Error("TPM not available");

  std::FILE* out = infoOut();
  std::fputs("\n🔐 Sealing master mnemonic to TPM...\n", out);
  std::fflush(out);

  auto sealed =
      custody::SealKey(*tpmDevice, custody::clientTPMConfig(), mnemonic.bytes(), "master_mnemonic");
  if (!sealed) return sealed.error().wrap("TPM seal failed");

  // The record changes only after the seal succeeded: on failure the
  // mnemonic stays in it and the caller may fall back to Shamir sharing.
  data.TPMKeys.push_back(std::move(*sealed));
  data.TPMEnabled = true;
  data.MasterMnemonic.wipe();

  std::fputs("✅ Master mnemonic sealed to TPM\n", out);
  std::fputs("   TPM key stored in bootstrap file\n", out);
  std::fflush(out);
  return {};
}

}  // namespace murl::client
