// Owned WebSocket streams against python3 websockets over TCP (both roles)
// and over an owned TLS stream: the same echo, Ping and close checks as the
// plain streams, and the data dropped once after the close.
// ctest-label: concurrency
#include "tuz/websocket/ws_stream_peer_run.h"

namespace {

using WsStreamOwnPeers = ws_peers::PeerRun;

TEST_F(WsStreamOwnPeers, OwnedStreamsOverTcp)
{
    run({.role = XWS_ROLE_SERVER, .big = true, .owned = true});
    run({.role = XWS_ROLE_SERVER, .remoteClose = true, .owned = true});
    run({.role = XWS_ROLE_CLIENT, .owned = true});
}

TEST_F(WsStreamOwnPeers, OwnedStreamsOverTls)
{
    run({.role = XWS_ROLE_SERVER, .tls = true, .owned = true});
    run({.role = XWS_ROLE_SERVER, .tls = true, .remoteClose = true, .owned = true});
}

}  // namespace
