// Temporary stubs; replaced by the channel operations.
#include "client/client.h"

namespace murl::client {
Status MURLClient::performPortKnock() { return Error("not connected: knock not implemented"); }
Status MURLClient::connectSSH() { return Error("not connected: channel not implemented"); }
Status MURLClient::handleSSHSession() { return Error("not connected: channel not implemented"); }
Status MURLClient::createEncryptedConnection() { return Error("not implemented"); }
std::string MURLClient::getProtocolMode() const { return "MURL/2.0-PQ-HYBRID"; }
}  // namespace murl::client
