// Server requests through the proxy's session in process, with the virtual
// scanner as back-end: triplets picked from those the proxy serves or taken
// whole from the input, data bytes from the input, lengths that may lie.
// Every request gets exactly one PA_RESPONSE, after any streamed page pieces
// and notices, echoing the request's SeqNum and Subchannel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "proxy/proxy_session.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "twain/twain_values.h"

using namespace orvan;
using namespace orvan::refproxy;
using namespace orvan::twain;

namespace {

struct Triplet {
    std::uint32_t dg, dat, msg;
};
const Triplet kTriplets[] = {
    {DG_CONTROL, DAT_PARENT, MSG_OPENDSM},
    {DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM},
    {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS},
    {DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST},
    {DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT},
    {DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT},
    {DG_CONTROL, twain::DAT_CAPABILITY, MSG_GET},
    {DG_CONTROL, twain::DAT_CAPABILITY, MSG_SET},
    {DG_CONTROL, twain::DAT_CAPABILITY, MSG_RESET},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET},
    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET},
    {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
    {DG_CONTROL, DAT_STATUS, MSG_GET},
};
constexpr std::size_t kTripletCount = sizeof kTriplets / sizeof kTriplets[0];

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    std::uint8_t U8() { return at < size ? data[at++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(U16() | static_cast<std::uint32_t>(U16()) << 16); }
};

Settings VirtualOnly() {
    Settings s;
    s.sources = {"virtual"};
    s.sourcesSet = true;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    constexpr std::uint32_t kSubchannel = 7;
    ProxySession session(kSubchannel, Behaviour{}, VirtualOnly());
    std::uint32_t pieces = 0;
    session.SetMessageWriter([&](const std::uint8_t* m, std::uint32_t n) {
        if (n < PAYLOAD_HEAD_SIZE || PayloadLength(m) != n) __builtin_trap();
        if (PayloadMessageType(m) != PA_PAGE_DATA && PayloadMessageType(m) != PA_NOTIFY) __builtin_trap();
        ++pieces;
        return true;
    });
    std::uint32_t seq = 1;
    for (int requests = 0; in.More() && requests < 64; ++requests) {
        const std::uint8_t pick = in.U8();
        Triplet t = kTriplets[pick % kTripletCount];
        if (pick >= 0xF0) t = {in.U32(), in.U32(), in.U32()};
        std::uint16_t dataSize = in.U16() % 600;
        std::vector<std::uint8_t> m(twain::DATA + dataSize, 0);
        for (std::size_t i = twain::DATA; i < m.size() && in.More(); ++i) m[i] = in.U8();
        const std::uint8_t lie = in.U8();
        const std::uint32_t subchannel = (lie & 0x10) ? in.U32() : kSubchannel;
        seq += 1 + (lie >> 5);
        WritePayloadHead(m.data(), static_cast<std::uint32_t>(m.size()), subchannel, seq, PA_REQUEST);
        StoreU32(m.data() + OFF_DG, t.dg);
        StoreU32(m.data() + OFF_DAT, t.dat);
        StoreU32(m.data() + OFF_MSG, t.msg);
        // Resolution and size kept small: a page stays a few kilobytes.
        if (t.dat == twain::DAT_CAPABILITY && t.msg == MSG_SET && m.size() >= twain::DATA + 16 && !(lie & 0x08)) {
            StoreU32(m.data() + m.size() - 4, m[m.size() - 4] % 50 + 1);
        }
        std::uint32_t length = static_cast<std::uint32_t>(m.size());
        if (lie & 0x04) StoreU32(m.data() + OFF_PAYLOAD_LENGTH, length + (lie & 3) - 2);
        Outbox out;
        pieces = 0;
        const Step step = session.OnMessage(m.data(), length, &out);
        int responses = 0;
        for (int i = 0; i < out.Count(); ++i) {
            const Bytes& b = out[i].bytes;
            if (b.size() < PAYLOAD_HEAD_SIZE) __builtin_trap();
            const std::uint32_t type = PayloadMessageType(b.data());
            if (type == PA_RESPONSE) {
                ++responses;
                if (PayloadSeqNum(b.data()) != seq) __builtin_trap();
                if (PayloadSubchannel(b.data()) != subchannel) __builtin_trap();
                if (PayloadLength(b.data()) != b.size()) __builtin_trap();
            } else if (type != PA_NOTIFY) {
                __builtin_trap();
            }
        }
        session.AnswersWritten();
        if (step == Step::End) break;
        // A request the proxy takes as a whole message is answered once;
        // one whose stated length lies is dropped unanswered.
        if (responses > 1) __builtin_trap();
        if (!(lie & 0x04) && responses != 1) __builtin_trap();
    }
    session.DisconnectNotifications();
    session.Shutdown();
    return 0;
}
