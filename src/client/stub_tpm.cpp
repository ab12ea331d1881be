// Temporary stub; replaced by tpm_setup.cpp.
#include "client/client.h"

namespace murl::client {
Status MURLClient::setupTPM(custody::BootstrapData&) { return Error("TPM not available"); }
}  // namespace murl::client
