// Test behaviours of the proxy, chosen by ORVAN_PROXY_* environment variables
// (the driver starts the proxy with its own environment) in the test build
// of the proxy only (bin/test/QelTwnPa.exe, ORVAN_PROXY_TEST_BUILD); the
// shipped program keeps them all off. A malformed value leaves its
// behaviour off.
#pragma once

#include <cstdint>

namespace orvan::refproxy {

// Which requests a behaviour applies to: every one, or one triplet.
struct TripletFilter {
    bool any = true;
    std::uint32_t dg = 0, dat = 0, msg = 0;
    // request holds at least the 54-byte TWAIN header.
    bool Matches(const std::uint8_t* request) const;
};

inline constexpr std::uint32_t DEFAULT_PAGE_SEED = 0x5EED;
inline constexpr std::uint32_t MAX_TEST_ANSWER_SIZE = 0x40000000;  // 1 GiB
inline constexpr std::uint32_t MAX_REGISTER_SIZE = 4096;

struct Behaviour {
    std::uint32_t seed = DEFAULT_PAGE_SEED;  // ORVAN_PROXY_SEED
    std::uint32_t registerDelayMs = 0;       // ORVAN_PROXY_REGISTER_DELAY_MS
    bool registerNever = false;              // ORVAN_PROXY_REGISTER_NEVER=1
    bool registerAsSet = false;              // ORVAN_PROXY_REGISTER_AS
    std::uint32_t registerAs = 0;
    std::uint32_t registerSize = 24;  // ORVAN_PROXY_REGISTER_SIZE
    struct {
        bool on = false;
        std::uint32_t size = 0;
        TripletFilter when;
    } answerSize;  // ORVAN_PROXY_ANSWER_SIZE=<size>[@triplet]
    // ORVAN_PROXY_ANSWER_STAMP=1: a resized answer ends with the monotonic
    // clock's microseconds (8 bytes, little-endian) of the moment it is ready
    // to be written, so that a benchmark can time it from its first byte.
    bool answerStamp = false;
    struct {
        bool on = false;
        std::uint32_t size = 0;
        TripletFilter when;
    } shortMessage;  // ORVAN_PROXY_SHORT=<size>[@triplet]
    struct {
        bool on = false;
        std::uint32_t type = 0;
        std::uint32_t size = 54;
        TripletFilter when;
    } notify;  // ORVAN_PROXY_NOTIFY=<type>[:<size>][@triplet]
    struct {
        bool on = false;
        std::uint32_t bytes = 0;
        TripletFilter when;
    } exitMid;  // ORVAN_PROXY_EXIT_MID=<bytes>[@triplet]
    struct {
        bool on = false;
        std::uint32_t holdMs = 0;
        TripletFilter when;
    } stopReading;  // ORVAN_PROXY_STOP_READING=<ms>[@triplet]
    // At the message where stopReading would stop: bytes pings written at
    // once, then holdMs without reading (0: for ever), then the process ends.
    // The message is answered behind the pings.
    struct {
        bool on = false;
        std::uint32_t bytes = 0;
        std::uint32_t holdMs = 0;
        TripletFilter when;
    } pingFlood;  // ORVAN_PROXY_PING_FLOOD=<bytes>:<ms>[@triplet]
    // Before the answer to each matching request: count pings, then, once as
    // many pongs came (or after a guard), a PING_REPORT_TYPE message with the
    // pongs received so far as a u32 behind the TWAIN header.
    struct {
        bool on = false;
        std::uint32_t count = 0;
        TripletFilter when;
    } pings;  // ORVAN_PROXY_PINGS=<count>[@triplet]
    // Hostile proxies, for the driver's bounds:
    // reads everything, answers nothing, and ignores its terminate message.
    bool silent = false;  // ORVAN_PROXY_SILENT=1
    // Right after its registration, a frame head that announces this many
    // body bytes and nothing behind it; then nothing more is written.
    struct {
        bool on = false;
        std::uint32_t length = 0;
    } hugeFrame;  // ORVAN_PROXY_HUGE_FRAME=<length>
    // Its answers (to every request, or to one triplet) carry this
    // Subchannel instead of the request's.
    struct {
        bool on = false;
        std::uint32_t subchannel = 0;
        TripletFilter when;
    } answerAs;  // ORVAN_PROXY_ANSWER_AS=<subchannel>[@triplet]
    // Waits this long before writing the answer, after whatever goes before it.
    struct {
        bool on = false;
        std::uint32_t ms = 0;
        TripletFilter when;
    } answerDelay;  // ORVAN_PROXY_ANSWER_DELAY_MS=<ms>[@triplet]
    // Before registering: one PA_RESPONSE (the bare TWAIN header) with this
    // Subchannel and SeqNum, which answers nothing.
    struct {
        bool on = false;
        std::uint32_t subchannel = 0, seq = 0;
    } earlyAnswer;  // ORVAN_PROXY_EARLY_ANSWER=<subchannel>:<seq>
    // At its start: a copy of itself, started with the command line
    // HOLDER_COMMAND_LINE on the same pipes, that holds them for ever. With
    // "session:<ms>" the copy leaves the proxy's process group first (a new
    // session, where the platform has them) and holds them for ms.
    bool forkHolder = false;  // ORVAN_PROXY_FORK_HOLDER=1 | session:<ms>
    std::uint32_t holderSessionMs = 0;
    // Every compressed transfer answer carries a stream with one byte
    // changed, which a server side must refuse.
    bool corruptEncoded = false;  // ORVAN_PROXY_CORRUPT_ENCODED=1
    // Raises this signal on the thread that takes a matching request, as a
    // back-end that faults there would; the request is answered afterwards
    // if the process lives on.
    struct {
        bool on = false;
        std::uint32_t signal = 0;
        TripletFilter when;
    } raise;  // ORVAN_PROXY_RAISE=<signal number>[@triplet]
    // Writes the answer to a matching request this many times more.
    struct {
        bool on = false;
        std::uint32_t count = 0;
        TripletFilter when;
    } duplicate;  // ORVAN_PROXY_DUPLICATE=<count>[@triplet]
    // Behind the answer to a matching request, one more PA_RESPONSE (that
    // answer's copy) with this SeqNum, which nobody asked for.
    struct {
        bool on = false;
        std::uint32_t seq = 0;
        TripletFilter when;
    } unasked;  // ORVAN_PROXY_UNASKED=<seq>[@triplet]
};
inline constexpr std::uint32_t MAX_TEST_DUPLICATES = 4;

inline constexpr char HOLDER_COMMAND_LINE[] = "hold";
// "hold-session:<ms>": the copy that leaves the group.
inline constexpr char SESSION_HOLDER_PREFIX[] = "hold-session:";

inline constexpr std::uint32_t PING_REPORT_TYPE = 4;  // a notification to the server
inline constexpr std::uint32_t MAX_TEST_PINGS = 1u << 20;

// The test build's (behaviour_env.cpp):
using EnvLookup = const char* (*)(const char* name, void* context);
// The process environment, as an EnvLookup.
const char* ProcessEnvironment(const char* name, void* context);

// Reads every ORVAN_PROXY_ variable through lookup into out. The result is
// the number of variables that were set but malformed.
std::uint32_t ReadBehaviour(EnvLookup lookup, void* context, Behaviour* out);

// "<dg>/<dat>/<msg>", each decimal or 0x-hexadecimal.
bool ParseTriplet(const char* text, TripletFilter* out);

}  // namespace orvan::refproxy
