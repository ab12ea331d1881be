// Temporary stubs; replaced by the interactive session.
#include "client/client.h"

namespace murl::client {
Status MURLClient::startInteractiveSession(channel::EncryptedSession&) { return {}; }
std::string MURLClient::getPrompt() const { return {}; }
}  // namespace murl::client
