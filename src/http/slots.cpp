/*
 * The give-back steps each `ServerSlot` guard runs once on release: a connection or stream count
 * returns to the server's peer table along with the server-wide open count, and a terrain request
 * only when it had a peer.
 */
#include "http/slots.hpp"

#include "http/server.hpp"

namespace qm::http {

void ConnectionGiveBack::give_back(Server& server, const PeerAddress& peer) noexcept {
  server.peers.release_connection(peer, platform::monotonic_now(), server.open_connections);
}

void StreamGiveBack::give_back(Server& server, const PeerAddress& peer) noexcept {
  server.peers.release_stream(peer, server.open_streams);
}

void TerrainRequestGiveBack::give_back(Server& server, const std::optional<PeerAddress>& peer) noexcept {
  if (peer) server.peers.release_terrain_request(*peer);
}

}  // namespace qm::http
