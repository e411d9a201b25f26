// The built driver loaded through Load behind the host simulator's engine,
// with the host's VirtualWrite chosen per row: the engine's own (for the
// bind), a sink, or one that does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "simulator/host_engine.h"
#include "simulator/server_channel.h"
#include "sink.h"

namespace orvan::bench {

inline constexpr std::uint32_t ACCESS_GRANTED = 0xFF000F;
inline constexpr std::uint32_t ACCESS_REFUSED = 0x800000;

enum class Writes { Engine, Sink, Nothing };

class BenchHost {
public:
    explicit BenchHost(std::uint32_t largestPacket);
    ~BenchHost();
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    // Loads, opens and binds the driver; error says why not.
    bool Start(std::string* error);
    void WriteTo(Writes writes, Sink* sink = nullptr);

    void Deliver(const host::Bytes& packet) { engine_.Deliver(packet); }
    // A request cut into packets of 2018-byte pieces.
    void Send(const host::Bytes& request);
    void Decide(std::uint32_t access) { engine_.Decide(access); }
    std::int32_t Poll() { return engine_.Poll(); }

    // Opens the source manager on sub, which starts its proxy, and waits
    // for the answer in sink.
    bool OpenSession(std::uint32_t sub, std::uint32_t seq, Sink& sink);
    // Polls as fast as it can until sink holds the whole answer to seq;
    // false after a guard of a minute.
    bool PollUntilDone(Sink& sink, std::uint32_t seq);

private:
    static std::int32_t ORVAN_CDECL QueryInfo(void* handle, HostRequest* request, std::uint16_t* size);
    static std::int32_t ORVAN_CDECL SetInfo(void* handle, HostRequest* request, std::uint16_t* size);
    static std::int32_t ORVAN_CDECL Write(void* context, std::uint32_t channel, const Segment* segments,
                                          std::uint32_t count, std::uint32_t more);

    host::HostEngine engine_;
    bool open_ = false;
    // The engine's host object and its write, behind ours.
    HostObject* engineHost_ = nullptr;
    HostObject host_{};
    HostInfoProc procedures_[8]{};
    VirtualWriteProc engineWrite_ = nullptr;
    void* engineWriteContext_ = nullptr;
    Writes writes_ = Writes::Engine;
    Sink* sink_ = nullptr;
    host::Bytes joined_;
};

// A guard on waits that should end: true once a minute has passed since
// the first call.
class Guard {
public:
    bool Expired();

private:
    std::uint64_t until_ = 0;
    std::uint32_t calls_ = 0;
};

}  // namespace orvan::bench
