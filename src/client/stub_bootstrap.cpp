// Temporary stubs; replaced by bootstrap.cpp and shamir_setup.cpp.
#include "client/client.h"
#include "custody/shamir.h"

namespace murl::client {
Status MURLClient::setupBootstrap() { return Error("bootstrap not implemented"); }
Result<custody::BootstrapData> MURLClient::loadBootstrap() { return Error("not implemented"); }
Status MURLClient::saveBootstrap(const custody::BootstrapData&) { return Error("not implemented"); }
std::string MURLClient::getBootstrapPath() const { return {}; }
custody::Manager MURLClient::getShamirManager() const {
  return custody::Manager::NewManager(configDir, serverIndex);
}
Status MURLClient::setupShamir(custody::BootstrapData&) { return Error("not implemented"); }
}  // namespace murl::client
