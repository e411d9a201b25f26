// orvan-sim --bridge: the host engine with the driver and its proxies, and
// the channel's far end carried over loopback TCP to a data source under
// test (through the tests' wtsapi32.dll) instead of to a server half of our
// own.
//
// On the socket each channel packet travels as one frame: a u32 length
// (little-endian) and the packet's bytes. A frame from the data source is
// one WTSVirtualChannelWrite, delivered to the driver as one packet; each
// packet the driver writes is one frame to the data source. One connection
// at a time; between connections the driver stays open, as a client's
// channel outlives the server applications that open it.
#pragma once

#include <cstdint>
#include <string>

#include "host_engine.h"

namespace orvan::host {

struct BridgeOptions {
    std::uint16_t port = 0;
    std::string portFile;
    std::uint32_t connections = 0;  // 0: until killed
    // The client misbehaving after this many packets to the data source:
    // mute stops forwarding the driver's packets, drop closes the connection.
    std::uint32_t muteAfter = 0, dropAfter = 0;
    // The bridge ends once this process has ended (0: never): a test that
    // dies leaves no bridge, with its driver and proxies, behind.
    std::uint32_t parentPid = 0;
    bool quiet = false;
};

// Parses "mute-after:N" or "drop-after:N" into options; false when it is neither.
bool ParseBridgeFault(const std::string& text, BridgeOptions* options);

// Serves connections with an opened driver; the exit code of orvan-sim.
int RunBridge(HostEngine& host, const BridgeOptions& options);

}  // namespace orvan::host
