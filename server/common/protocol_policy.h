// The server's answers to what a client may ask for in its negotiation:
// settings that the listener reads, the monitor enforces and the network
// process applies, so every process of a session knows them.
#pragma once

namespace murl::server {

// How the server answers a client's "PADDING:" request.
enum class PaddingPolicy {
  Accept,  // grant the size the client asked for when it can be framed, else legacy
  Legacy,  // always answer LEGACY
  Fixed,   // always answer the configured size
};

// Which connection keys the server offers in its mode line, and whether a
// client must take them.
enum class ConnKeyPolicy {
  Off,        // no offer: the base protocol only
  Offer,      // offer versions 1, 2 and 3; clients that take none keep the session keys
  Require,    // offer versions 1, 2 and 3 and close connections that take none
  RequireV2,  // offer versions 2 and 3 and close connections that take neither
  RequireV3,  // offer version 3 alone and close connections that do not take it
};

}  // namespace murl::server
