// What the proxy-request fuzz targets share: a session of server requests
// through the proxy's ProxySession, built from the input, and the check of
// every message the proxy writes back. Triplets are picked from those the
// proxy serves or taken whole from the input, data bytes come from the
// input, lengths and Subchannels may lie; bind capabilities and other
// message types come between the requests.
//
// Every request the proxy takes whole gets exactly one PA_RESPONSE, after
// any streamed page pieces, echoing its SeqNum and Subchannel, stating its
// own length, with a known return code and a condition code on failure. A
// success answer reads back with the checked record reader of its triplet
// (at the record's exact size where it has one); a transfer's image data is
// restored (compressed strips and pages, streamed pages joined) and read
// back as an application would take it. Anything else traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/bind_caps.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "proxy/proxy_session.h"
#include "server/streamed_page.h"
#include "server/transfer_restore.h"
#include "support/heap_handles.h"
#include "twain/twain_caps.h"
#include "twain/twain_records.h"
#include "twain/twain_values.h"

namespace orvan::fuzz {

using namespace orvan::refproxy;
using namespace orvan::twain;

struct Triplet {
    std::uint32_t dg, dat, msg;
};
inline constexpr Triplet kTriplets[] = {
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
inline constexpr std::size_t kTripletCount = sizeof kTriplets / sizeof kTriplets[0];
// Picks from here up to kRawTriplet are messages of another kind.
inline constexpr std::uint8_t kOtherMessage = 0xE0;
inline constexpr std::uint8_t kRawTriplet = 0xF0;

// A request's data as the target changes it before it is sent (a firmer
// bound on what the back-end is asked to make, say).
using RequestFilter = void (*)(std::vector<std::uint8_t>* request);
// A native page that read back, plain: true when it is what the device
// should have made (a target without an oracle takes every page).
using PageOracle = bool (*)(const std::uint8_t* answer, const std::vector<std::uint8_t>& dib);

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The messages written through the session's writer (streamed page pieces,
// and notifications, which an enable's page start may write from a thread
// of its own).
class Written {
public:
    bool Take(const std::uint8_t* m, std::uint32_t n) {
        Check(n >= PAYLOAD_HEAD_SIZE && PayloadLength(m) == n);
        const std::uint32_t type = PayloadMessageType(m);
        std::lock_guard<std::mutex> hold(lock_);
        if (type == PA_NOTIFY) {
            CheckNotification(m, n);
            ++notifications_;
            noticed_.notify_all();
        } else {
            Check(type == PA_PAGE_DATA);
            pieces_.emplace_back(m, m + n);
        }
        return true;
    }
    std::vector<std::vector<std::uint8_t>> TakePieces() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(pieces_);
    }
    // Waits, as a server does, for the notification that an enable whose
    // page starts on a thread of its own is owed; false when none came.
    bool WaitNotification(std::uint32_t before) {
        std::unique_lock<std::mutex> hold(lock_);
        return noticed_.wait_for(hold, std::chrono::seconds(20), [&] { return notifications_ > before; });
    }
    std::uint32_t Notifications() {
        std::lock_guard<std::mutex> hold(lock_);
        return notifications_;
    }
    static void CheckNotification(const std::uint8_t* m, std::uint32_t n) {
        Notification note;
        Check(ReadNotification(m, n, &note) == RecordError::None);
        Check(note.message == MSG_XFERREADY || note.message == MSG_CLOSEDSREQ);
    }

private:
    std::mutex lock_;
    std::condition_variable noticed_;
    std::uint32_t notifications_ = 0;
    std::vector<std::vector<std::uint8_t>> pieces_;
};

inline bool KnownReturnCode(std::uint16_t rc) {
    return rc == TWRC_SUCCESS || rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS || rc == TWRC_CANCEL ||
           rc == TWRC_XFERDONE || rc == TWRC_ENDOFLIST;
}

// A native page: streamed ones joined from their pieces, compressed ones
// restored, then read as an application takes it.
inline void CheckNativePage(const std::vector<std::uint8_t>& answer,
                            const std::vector<std::vector<std::uint8_t>>& pieces, PageOracle oracle) {
    std::vector<std::uint8_t> plain;
    std::string error;
    const bool streamed = LoadU16(answer.data() + OFF_XFER_ENCODING) == XFER_STREAMED;
    if (streamed) {
        bool digestOk = false, inflateFailed = false;
        Check(!pieces.empty());
        Check(server::JoinStreamedPage(answer, pieces, &plain, &digestOk, &inflateFailed, &error));
        Check(digestOk);
    } else {
        Check(pieces.empty());
        bool restored = false;
        Check(server::RestoreTransferAnswer(answer, false, &plain, &restored, &error));
        if (!restored) {
            plain = answer;
            // A page in one answer carries the FNV-1a digest of its DIB.
            const std::uint32_t size = LoadU32(plain.data() + OFF_XFER_DIB_SIZE);
            Check(OFF_XFER_DIB + std::size_t{size} <= plain.size());
            const std::uint64_t digest = Fnv1a64(plain.data() + OFF_XFER_DIB, size);
            Check(LoadU32(plain.data() + OFF_XFER_DIGEST) == static_cast<std::uint32_t>(digest));
            Check(LoadU32(plain.data() + OFF_XFER_DIGEST + 4) == static_cast<std::uint32_t>(digest >> 32));
        }
    }
    test::HeapHandles memory;
    TW_HANDLE dib = nullptr;
    Check(ReadNativeTransfer(plain.data(), plain.size(), memory, &dib) == RecordError::None);
    const std::uint8_t* p = static_cast<const std::uint8_t*>(memory.Lock(dib));
    const std::vector<std::uint8_t> bytes(p, p + memory.Size(dib));
    Check(!oracle || oracle(plain.data(), bytes));
}

inline void CheckMemoryStrip(const std::vector<std::uint8_t>& answer) {
    std::vector<std::uint8_t> plain;
    std::string error;
    bool restored = false;
    Check(server::RestoreTransferAnswer(answer, true, &plain, &restored, &error));
    if (!restored) plain = answer;
    test::HeapHandles memory;
    TW_IMAGEMEMXFER strip{};
    Check(ReadMemoryStrip(plain.data(), plain.size(), memory, &strip) == RecordError::None);
    Check(strip.BytesWritten == strip.BytesPerRow * strip.Rows && strip.Columns > 0);
    // Only the last strip of a page whose stream ended in a part row may be
    // empty.
    Check(strip.Rows > 0 || (PayloadReturnCode(answer.data()) == TWRC_XFERDONE && strip.YOffset > 0));
    // From 1 to 48 bits a pixel, rows packed.
    Check(std::uint64_t{strip.Columns} <= std::uint64_t{strip.BytesPerRow} * 8 &&
          std::uint64_t{strip.BytesPerRow} * 8 <= std::uint64_t{strip.Columns} * 48 + 7);
}

// A success answer (SUCCESS, CHECKSTATUS, XFERDONE) read back through the
// reader of its triplet.
inline void CheckSuccessAnswer(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& request,
                               const std::vector<std::vector<std::uint8_t>>& pieces, PageOracle oracle) {
    const std::uint32_t dg = PayloadDG(a.data()), dat = PayloadDAT(a.data()), msg = PayloadMSG(a.data());
    const std::uint8_t* m = a.data();
    const std::size_t n = a.size();
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_PARENT: Check(n == PARENT_ANSWER_SIZE); return;
        case DAT_IDENTITY: {
            Check(n == IDENTITY_ANSWER_SIZE);
            TW_IDENTITY id{};
            Check(ReadIdentity(m, n, &id) == RecordError::None);
            Check(msg != MSG_OPENDS || id.Id != 0);
            return;
        }
        case twain::DAT_CAPABILITY: {
            Capability c;
            Check(ReadCapabilityAnswer(m, n, &c) == RecordError::None);
            Check(DATA + std::size_t{CapRecordSize(c)} == n);
            Check(c.cap == LoadU16(request.data() + OFF_CAP_CAP));
            return;
        }
        case DAT_USERINTERFACE: {
            Check(n == UI_MESSAGE_SIZE);
            TW_USERINTERFACE ui{};
            std::uint32_t destination = 0, window = 0;
            Check(ReadUserInterface(m, n, &ui, &destination, &window) == RecordError::None);
            return;
        }
        case DAT_PENDINGXFERS: {
            Check(n == PENDING_ANSWER_SIZE);
            TW_PENDINGXFERS pending{};
            Check(ReadPendingXfers(m, n, &pending) == RecordError::None);
            return;
        }
        case DAT_SETUPMEMXFER: {
            Check(n == SETUPMEM_ANSWER_SIZE);
            TW_SETUPMEMXFER setup{};
            Check(ReadSetupMemXfer(m, n, &setup) == RecordError::None);
            Check(setup.MinBufSize > 0 && setup.MinBufSize <= setup.Preferred && setup.Preferred <= setup.MaxBufSize);
            return;
        }
        case DAT_STATUS: {
            Check(n == STATUS_ANSWER_SIZE);
            TW_STATUS status{};
            Check(twain::ReadStatus(m, n, &status) == RecordError::None);
            return;
        }
        default: break;
        }
    } else if (dg == DG_IMAGE) {
        switch (dat) {
        case DAT_IMAGEINFO: {
            Check(n == IMAGEINFO_ANSWER_SIZE);
            TW_IMAGEINFO info{};
            Check(ReadImageInfo(m, n, &info) == RecordError::None);
            Check(info.ImageWidth > 0 && info.BitsPerPixel > 0);
            return;
        }
        case DAT_IMAGELAYOUT: {
            Check(n == LAYOUT_MESSAGE_SIZE);
            TW_IMAGELAYOUT layout{};
            Check(ReadImageLayout(m, n, &layout) == RecordError::None);
            return;
        }
        case DAT_IMAGEMEMXFER: CheckMemoryStrip(a); return;
        case DAT_IMAGENATIVEXFER: CheckNativePage(a, pieces, oracle); return;
        default: break;
        }
    }
    // The proxy answers no other triplet with a success.
    Check(false);
}

// One session of requests from the input. The session's back-ends are the
// caller's; filter and oracle may be null.
inline void RunSession(ProxySession& session, std::uint32_t kSubchannel, Input& in, RequestFilter filter,
                       PageOracle oracle) {
    Written written;
    session.SetMessageWriter([&written](const std::uint8_t* m, std::uint32_t n) { return written.Take(m, n); });
    std::uint32_t seq = 1;
    for (int requests = 0; in.More() && requests < 64; ++requests) {
        const std::uint8_t pick = in.U8();
        if (pick >= kOtherMessage && pick < kRawTriplet) {
            // Bind capabilities (the committed compression level), or a
            // message of any other type, which the proxy ignores but for
            // its terminate message.
            std::uint8_t m[PA_CAPABILITY_SIZE > PA_TERMINATE_SIZE ? PA_CAPABILITY_SIZE : PA_TERMINATE_SIZE] = {};
            Outbox out;
            Step step;
            if (pick & 1) {
                BindCaps committed;
                committed.CompressionLevel = static_cast<std::uint16_t>(in.U8() % 11);
                BuildCapabilityMessage(m, committed, committed, committed);
                step = session.OnMessage(m, PA_CAPABILITY_SIZE, &out);
            } else {
                std::uint32_t type = in.U8() % 10;
                if (type == PA_REQUEST) type = PA_TERMINATE;  // requests are the other picks'
                WritePayloadHead(m, PA_TERMINATE_SIZE, kSubchannel, seq, type);
                step = session.OnMessage(m, PA_TERMINATE_SIZE, &out);
            }
            Check(out.Count() == 0);
            session.AnswersWritten();
            if (step == Step::End) break;
            continue;
        }
        Triplet t = kTriplets[pick % kTripletCount];
        if (pick >= kRawTriplet) t = {in.U32(), in.U32(), in.U32()};
        const std::uint16_t dataSize = in.U16() % 600;
        std::vector<std::uint8_t> m(twain::DATA + dataSize, 0);
        for (std::size_t i = twain::DATA; i < m.size() && in.More(); ++i) m[i] = in.U8();
        const std::uint8_t lie = in.U8();
        const std::uint32_t subchannel = (lie & 0x10) ? in.U32() : kSubchannel;
        seq += 1 + (lie >> 5);
        WritePayloadHead(m.data(), static_cast<std::uint32_t>(m.size()), subchannel, seq, PA_REQUEST);
        StoreU32(m.data() + OFF_DG, t.dg);
        StoreU32(m.data() + OFF_DAT, t.dat);
        StoreU32(m.data() + OFF_MSG, t.msg);
        if (filter) filter(&m);
        const std::uint32_t length = static_cast<std::uint32_t>(m.size());
        if (lie & 0x04) StoreU32(m.data() + OFF_PAYLOAD_LENGTH, length + (lie & 3) - 2);
        Outbox out;
        const std::uint32_t noticed = written.Notifications();
        const Step step = session.OnMessage(m.data(), length, &out);
        const std::vector<std::vector<std::uint8_t>> pieces = written.TakePieces();
        int responses = 0, notices = 0;
        bool enabled = false;
        for (int i = 0; i < out.Count(); ++i) {
            const Bytes& b = out[i].bytes;
            Check(b.size() >= PAYLOAD_HEAD_SIZE && PayloadLength(b.data()) == b.size());
            const std::uint32_t type = PayloadMessageType(b.data());
            if (type == PA_NOTIFY) {
                Written::CheckNotification(b.data(), b.size());
                // Notifications follow the answer.
                Check(responses == 1);
                ++notices;
                continue;
            }
            Check(type == PA_RESPONSE && responses == 0 && b.size() >= TWAIN_HEADER_SIZE);
            ++responses;
            Check(PayloadSeqNum(b.data()) == seq);
            Check(PayloadSubchannel(b.data()) == subchannel);
            Check(PayloadDG(b.data()) == t.dg && PayloadDAT(b.data()) == t.dat && PayloadMSG(b.data()) == t.msg);
            const std::uint16_t rc = PayloadReturnCode(b.data()), cc = LoadU16(b.data() + OFF_CONDITION_CODE);
            Check(KnownReturnCode(rc));
            Check(rc != TWRC_FAILURE || cc != TWCC_SUCCESS);
            const std::uint16_t state = LoadU16(b.data() + OFF_STATE);
            Check(state >= 1 && state <= 7);
            if (rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS || rc == TWRC_XFERDONE) {
                const std::vector<std::uint8_t> answer(b.data(), b.data() + b.size());
                CheckSuccessAnswer(answer, m, pieces, oracle);
                enabled = t.dg == DG_CONTROL && t.dat == DAT_USERINTERFACE && t.msg == MSG_ENABLEDS;
            }
        }
        // Pieces of a page belong to the native transfer that asked for it.
        for (const auto& p : pieces) {
            Check(PayloadSeqNum(p.data()) == seq && PayloadSubchannel(p.data()) == subchannel);
            Check(t.dg == DG_IMAGE && t.dat == DAT_IMAGENATIVEXFER);
        }
        session.AnswersWritten();
        // A source enabled is owed one notification: the page is ready, or
        // the source asks to be closed.
        if (enabled && notices == 0) Check(written.WaitNotification(noticed));
        if (step == Step::End) break;
        // A request the proxy takes as a whole message is answered once;
        // one whose stated length lies is dropped unanswered.
        if (!(lie & 0x04)) Check(responses == 1);
    }
    session.DisconnectNotifications();
    // A back-end call that did not come back within its bound leaves the
    // library in use on a thread of its own: the proxy would end its process
    // there, and the next input could not use the library. Against the
    // targets' back-ends no bound is ever reached.
    const bool wedged = session.Twain().Wedged();
    const bool ended = session.Shutdown();
    if (wedged || !ended) {
        std::fprintf(stderr, "a back-end call did not come back within its bound (%s)\n",
                     wedged ? "during the session" : "at its end");
        __builtin_trap();
    }
}

}  // namespace orvan::fuzz
