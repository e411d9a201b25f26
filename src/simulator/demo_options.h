// The command line of orvan-sim.
#pragma once

#include <cstdint>
#include <string>

#include "proxy_settings.h"
#include "scan_session.h"

namespace orvan::host {

enum class AccessPolicy { Grant, Deny, Ask };

struct DemoOptions {
    std::string driver;  // empty: the driver beside the program
    std::uint32_t sessions = 1;
    std::uint32_t firstSubchannel = 1;
    std::uint32_t largestPacket = 2048;  // the host's; MaxWriteSize is 4 less
    std::uint32_t requestPiece = 2000;   // payload bytes per TWAIN_REQUEST packet
    AccessPolicy access = AccessPolicy::Grant;
    bool quiet = false, json = false, trace = false;
    bool version = false;   // print the version and stop
    std::string traceFile;  // where the driver's events are captured; empty: nowhere
    std::uint32_t timeoutSeconds = 60;
    std::uint16_t compression = 0;  // the level asked for in the BIND_REQUEST
    std::uint32_t linkMbps = 0;     // the link to the server, Mbit/s; 0: unlimited
    std::uint32_t pollMs = 0;       // a fixed polling period; 0: poll as fast as things move
    ScanOptions scan;
    // The host's window that the first session's server window is shown as
    // (what the driver hands the proxy for it); 0: none of the host's.
    std::uint32_t clientWindow = 0;
    ProxySettings proxy{{"virtual"}, {}, {}, {}, {}};
    // --source sane: SANE's test backend with a private configuration, or
    // with --device the system's configuration and a real scanner.
    bool sane = false;
    // --source dsm: the installed TWAIN source manager and its sources
    // (Windows; --device names the source, else the first listed).
    bool dsm = false;
    bool checkWithScanimage = false;
    // Resident peaks beyond these fail the run (0: not checked).
    std::uint32_t maxHostMib = 0, maxProxyMib = 0;
    // --bridge: no server side of our own; the channel's far end is carried
    // over loopback TCP to a data source under test (bridge.h).
    bool bridge = false;
    std::uint32_t bridgePort = 0;        // 0: any free port
    std::string bridgePortFile;          // where the chosen port is written
    std::uint32_t bridgeConnections = 0; // connections to serve; 0: until killed
    std::string bridgeFault;             // a misbehaving client, for the tests
    std::uint32_t bridgeParent = 0;      // end when this process ends; 0: never
};

// False with a message (or the usage text) for the user.
bool ParseDemoOptions(int argc, char** argv, DemoOptions* out, std::string* message);
std::string DemoUsage();

}  // namespace orvan::host
