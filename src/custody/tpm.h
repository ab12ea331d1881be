// TPM 2.0 sealing of a secret under a storage root key, over tpm2-tss.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "custody/bootstrap_data.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::custody {

// An open TPM (device node, or the TCTI named by MURL_TPM_TCTI).
class TpmDevice {
 public:
  ~TpmDevice();
  struct Impl;
  Impl* impl() const { return m_impl.get(); }
  explicit TpmDevice(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace murl::custody
