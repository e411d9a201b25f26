// The whole chain's server side: a data source under wine (orvan.ds behind
// the tests' wtsapi32.dll) connects over loopback TCP, as it would to
// orvan-sim --bridge, and each frame it sends (a u32 length, then one
// channel packet) goes out on the RDP connection's channel; each packet
// from the client goes back to it as a frame. The data source speaks the
// channel itself: bind, requests, answers.
#pragma once

#include <cstdint>
#include <string>

#include "rdp_peer.h"

namespace orvan::rdptest {

struct RelayStats {
    std::uint64_t framesToClient = 0, framesToDataSource = 0, bytesToDataSource = 0;
};

// Listens on 127.0.0.1, writes the port to portFile, takes one data source
// and relays until it or the client goes. False with *error when no data
// source came within timeoutSeconds or a frame was malformed.
bool RelayDataSource(RdpPeer& peer, const std::string& portFile, std::uint32_t timeoutSeconds, RelayStats* stats,
                     std::string* error);

}  // namespace orvan::rdptest
