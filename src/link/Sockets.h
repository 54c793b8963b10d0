// The PDV link layer: one UDP socket with its receive thread
// (MUDPListenerSocket), the peer table and link protocol over it (MPDVSocket)
// and the records kept per station (MPDVPeer).
#pragma once

#include "link/frame.h"
#include "link/pdv_peer.h"
#include "link/pdv_socket.h"
#include "link/udp_listener.h"
