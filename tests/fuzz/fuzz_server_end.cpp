// Hostile client input to the server end: a run of steps that bind, open
// sources, make calls and feed the server end packets (raw, as static
// channel chunks, or as answers built around fuzzed TWAIN data), and that
// run every answer reader of twain_records.h on fuzzed messages. A call's
// wait runs the following steps as the channel's pump; when the input
// ends, the channel closes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/packet_formats.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "server/channel_packets.h"
#include "server/server_end.h"
#include "server/static_channel.h"
#include "server/transfer_restore.h"
#include "support/heap_handles.h"
#include "twain/twain_records.h"
#include "twain/twain_values.h"

using namespace orvan;
using server::Bytes;

namespace {

// Handles from the C heap; hostile sizes cost little.
struct HeapMemory : test::HeapHandles {
    HeapMemory() { limit = 8u << 20; }
};

// Every written packet must be one the driver takes: whole, within 16 bits.
class CheckedWriter : public server::PacketWriter {
public:
    // Requires the length in the packet's first two bytes to equal n, and at least 4 bytes so that
    // the command word at offset 2 is there too. It reports success each time, so the server end
    // never meets a failed write here.
    bool WritePacket(const std::uint8_t* p, std::uint32_t n) override {
        if (n < 4 || n > 0xFFFF || LoadU16(p) != n) __builtin_trap();
        last.assign(p, p + n);
        return true;
    }
    // A copy of the latest packet only, empty until the first write. LastSub and LastSeq read it
    // to aim built answers at the request just sent.
    Bytes last;
};

struct Triplet {
    std::uint32_t dg, dat, msg;
};
// The calls Step can make. One input byte modulo the count picks the entry, so with these 11 a
// byte of 13 gives index 2, the capability query.
constexpr Triplet kTriplets[] = {
    {DG_CONTROL, DAT_PARENT, MSG_OPENDSM},          {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GET},          {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET},             {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET},
    {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},          {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET},
    {DG_CONTROL, DAT_STATUS, MSG_GET},
};
constexpr std::size_t kTripletCount = sizeof kTriplets / sizeof kTriplets[0];

// A cursor over the fuzz input that never reads past its end: Byte gives 0 there and Take a
// shorter or empty run, so a step cut off midway still finishes.
class Input {
public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool empty() const { return at_ >= n_; }
    std::uint8_t Byte() { return at_ < n_ ? d_[at_++] : 0; }
    std::uint16_t U16() {
        // The low byte is read in a statement of its own, which fixes the order: bytes 0x34 0x12
        // give 0x1234.
        std::uint16_t lo = Byte();
        return static_cast<std::uint16_t>(lo | (Byte() << 8));
    }
    Bytes Take(std::size_t n) {
        // Clamps to what is left: with 10 bytes, 7 of them used, a request for 5 yields 3.
        if (n > n_ - at_ || at_ > n_) n = at_ < n_ ? n_ - at_ : 0;
        Bytes b(d_ + at_, d_ + at_ + n);
        at_ += n;
        return b;
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// Gives one message to every reader, whatever triplet it names. Most results are ignored because
// refusing hostile data is a proper outcome; only the capability round trip below is checked.
void RunReaders(const Bytes& m) {
    HeapMemory memory;
    const std::uint8_t* p = m.data();
    const std::size_t n = m.size();
    twain::TW_IDENTITY id;
    twain::ReadIdentity(p, n, &id);
    twain::TW_USERINTERFACE ui;
    std::uint32_t dest = 0, window = 0;
    twain::ReadUserInterface(p, n, &ui, &dest, &window);
    twain::Capability cap;
    if (twain::ReadCapabilityAnswer(p, n, &cap) == twain::RecordError::None) {
        twain::TW_CAPABILITY c{};
        // A refused write is acceptable, but a container that was written must read back. Only the
        // success of that read is checked, not that the values are equal.
        if (twain::WriteContainer(cap, memory, &c) == twain::RecordError::None) {
            twain::Capability back;
            if (twain::ReadContainer(c, memory, &back) != twain::RecordError::None) __builtin_trap();
            memory.Free(c.hContainer);
        }
    }
    twain::TW_IMAGEINFO info;
    twain::ReadImageInfo(p, n, &info);
    twain::TW_IMAGELAYOUT layout;
    twain::ReadImageLayout(p, n, &layout);
    twain::TW_PENDINGXFERS pending;
    twain::ReadPendingXfers(p, n, &pending);
    twain::TW_SETUPMEMXFER setup;
    twain::ReadSetupMemXfer(p, n, &setup);
    twain::TW_STATUS status;
    twain::ReadStatus(p, n, &status);
    twain::Notification note;
    twain::ReadNotification(p, n, &note);
    // A strip into an application's small buffer, and into a source-owned one.
    std::uint8_t buffer[512];
    twain::TW_IMAGEMEMXFER mem{};
    // The flags and Length describe the 512-byte stack buffer, which is all the room the reader
    // may fill.
    mem.Memory.Flags = twain::TWMF_APPOWNS | twain::TWMF_POINTER;
    mem.Memory.Length = sizeof buffer;
    mem.Memory.TheMem = buffer;
    twain::ReadMemoryStrip(p, n, memory, &mem);
    twain::TW_IMAGEMEMXFER owned{};
    twain::ReadMemoryStrip(p, n, memory, &owned);
    twain::TW_HANDLE dib = nullptr;
    twain::ReadNativeTransfer(p, n, memory, &dib);
    for (bool strip : {false, true}) {
        Bytes plain;
        bool restored = false;
        std::string why;
        server::RestoreTransferAnswer(m, strip, &plain, &restored, &why, 1u << 20);
    }
}

// An answer to (sub, seq, t) with the fuzzed data behind the header, cut
// into TWAIN_RESPONSE pieces of a fuzzed size.
void FeedAnswer(server::ServerEnd& end, Input& in, std::uint32_t sub, std::uint32_t seq, const Triplet& t,
                std::uint16_t command) {
    // Adding 1 keeps the piece size between 1 and 4000, so the cutter is never asked for empty
    // pieces.
    const std::uint16_t piece = static_cast<std::uint16_t>(1 + in.U16() % 4000);
    const Bytes data = in.Take(in.U16() % 6000);
    Bytes m = server::BuildRequest(sub, seq, t.dg, t.dat, t.msg, data);
    // The message comes from the request builder, so its type is rewritten here, and the command
    // of each piece below, to make both agree on an answer or a notification.
    SetPayloadMessageType(m.data(), command == TWAIN_NOTIFY ? twain::PA_NOTIFY : PA_RESPONSE);
    for (Bytes& p : server::CutIntoPackets(m, piece)) {
        StoreU16(p.data() + 2, command);
        end.Receive(p.data(), static_cast<std::uint32_t>(p.size()));
    }
}

// The state one input's steps share. The writer is declared before the server end because members
// are built in that order and the server end is given the writer.
struct Harness {
    CheckedWriter writer;
    server::ServerEnd end;
    server::StaticChannelJoiner joiner;
    // The Subchannels opened and not yet closed by a step; calls, closes and notification reads
    // pick from here.
    std::vector<std::uint32_t> subs;
    Triplet lastTriplet{};
    int depth = 0;

    static server::ServerLimits Limits() {
        server::ServerLimits l;
        l.channel.maxMessage = 1u << 20;  // keeps hostile sizes cheap
        l.channel.maxPartials = 8;
        l.maxSubchannels = 4;
        l.maxQueuedNotifications = 4;
        return l;
    }
    Harness()
        : end(writer, Limits()), joiner([this](const std::uint8_t* p, std::uint32_t n) { end.Receive(p, n); }) {}

    // The Subchannel and SeqNum of the last request written, so that built
    // answers can be owed.
    std::uint32_t LastSub() const {
        // Offset 4 holds the Subchannel and offset 8 the SeqNum. A packet shorter than the TWAIN
        // header has neither, so 0 is returned.
        return writer.last.size() >= TWAIN_PACKET_HEADER_SIZE ? LoadU32(writer.last.data() + 4) : 0;
    }
    std::uint32_t LastSeq() const {
        return writer.last.size() >= TWAIN_PACKET_HEADER_SIZE ? LoadU32(writer.last.data() + 8) : 0;
    }

    // One step; false when the input has ended.
    bool Step(Input& in, bool inCall) {
        // Only an input already empty at the start counts as ended. Otherwise at least the op byte
        // is used up, even if the op is then skipped, so any run of steps is bounded by the input
        // size.
        if (in.empty()) return false;
        const std::uint8_t op = in.Byte();
        switch (op % 10) {
        case 0: {
            server::Capabilities ask;
            ask.compressionLevel = in.Byte() % 4;
            end.StartBind(ask);
            // The driver's own answer, so that the rest is reachable.
            std::uint8_t response[BIND_RESPONSE_SIZE];
            BindCaps offered;
            offered.Cap1 = 3;
            offered.CompressionLevel = ask.compressionLevel;
            BuildBindResponse(response, offered);
            end.Receive(response, BIND_RESPONSE_SIZE);
            break;
        }
        case 1:
            if (!inCall) {
                const std::uint32_t s = end.OpenSubchannel();
                if (s != 0) subs.push_back(s);
            }
            break;
        case 2:
            // Calls start only from the outer loop. The pump runs steps with inCall set while a
            // call waits, so calls never nest.
            if (!inCall && depth == 0 && !subs.empty()) {
                // Copied out of subs, since a step run during the wait may close this Subchannel
                // or clear the whole list.
                const std::uint32_t sub = subs[in.Byte() % subs.size()];
                // Set before the call so that an answer built by op 8 during the wait names the
                // same triplet as the pending request.
                lastTriplet = kTriplets[in.Byte() % kTripletCount];
                Bytes answer;
                ++depth;
                const server::CallResult r = end.Call(sub, lastTriplet.dg, lastTriplet.dat, lastTriplet.msg,
                                                      in.Take(in.Byte()), 60000, &answer);
                --depth;
                if (r == server::CallResult::Answered) RunReaders(answer);
            }
            break;
        case 3: {
            const Bytes p = in.Take(in.U16() % 3000);
            end.Receive(p.data(), static_cast<std::uint32_t>(p.size()));
            break;
        }
        case 4: {
            const Bytes chunk = in.Take(in.U16() % 3000);
            joiner.Read(chunk.data(), chunk.size());
            break;
        }
        case 5: RunReaders(in.Take(in.U16())); break;
        case 6:
            if (!subs.empty()) {
                const std::size_t i = in.Byte() % subs.size();
                end.CloseSubchannel(subs[i]);
                subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(i));
            }
            break;
        case 7:
            end.ChannelClosed();
            // Drops any partly joined chunk along with the channel, so that later chunks start
            // afresh.
            joiner.Reset();
            subs.clear();
            break;
        case 8: FeedAnswer(end, in, LastSub(), LastSeq(), lastTriplet, TWAIN_RESPONSE); break;
        case 9: {
            // Four consecutive message values starting at MSG_XFERREADY, so some notifications may
            // carry a message the reader refuses.
            const Triplet note{DG_CONTROL, DAT_NULL, MSG_XFERREADY + (in.Byte() % 4)};
            FeedAnswer(end, in, LastSub(), in.Byte(), note, TWAIN_NOTIFY);
            Bytes m;
            // Empties the queue of every open Subchannel, so queued notifications do not pile up
            // against the limit of four.
            for (std::uint32_t s : subs)
                while (end.TakeNotification(s, &m)) RunReaders(m);
            break;
        }
        }
        return true;
    }
};

struct FuzzPump : server::Pump {
    Harness* h = nullptr;
    Input* in = nullptr;
    // Ignores the time it is given and runs one step at once, so a waiting call takes input rather
    // than real time.
    void PumpFor(std::uint32_t) override {
        // With no input left nothing more can arrive, so closing the channel lets the wait end
        // before its timeout.
        if (!h->Step(*in, true)) h->end.ChannelClosed();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Harness h;
    FuzzPump pump;
    pump.h = &h;
    pump.in = &in;
    // Attached before the first step, because a call made by any step relies on the pump to bring
    // its answer.
    h.end.UsePump(&pump);
    while (h.Step(in, false)) {
    }
    return 0;
}
