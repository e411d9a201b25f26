// The server end's library through the real driver and a real proxy: the
// bind at a compression level, a source's whole session by blocking calls
// (its answers read into TWAIN's records), the ready notification, and a
// compressed native transfer restored to the page the virtual scanner
// makes, checked against its regeneration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "pages/page_generator.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "server/server_end.h"
#include "simulator/host_engine.h"
#include "twain/twain_records.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using server::Bytes;
using server::CallResult;

constexpr std::uint32_t kAnswerMs = 60000;  // a guard only: a lost answer fails the test

// Raised by the access handler while the driver runs and counted down by PumpFor. It is global, so
// it outlives each fixture and TearDown has to clear it.
int g_pendingAccess = 0;

// The host engine as the server end's transport: writes go to the driver
// (after the poll when the driver is inside its own write), the pump polls
// it and grants each access the driver asks for.
class HostTransport : public server::PacketWriter, public server::Pump, private host::PacketReceiver {
public:
    explicit HostTransport(host::HostEngine& h) : host_(h) {}
    void Attach(server::ServerEnd* end) { end_ = end; }

    // A write made while Poll is on the stack is only copied into the queue, yet it still reports
    // true, so true means accepted and not yet delivered.
    bool WritePacket(const std::uint8_t* p, std::uint32_t n) override {
        if (polling_)
            deferred_.emplace_back(p, p + n);
        else
            host_.Deliver(Bytes(p, p + n));
        return true;
    }
    // One turn polls the driver, hands its packets to the server end, delivers what the server end
    // wrote meanwhile, then decides the pending accesses. Attach must have been called first,
    // since end_ is used unchecked.
    void PumpFor(std::uint32_t waitMs) override {
        polling_ = true;
        // The transport is the receiver only for the length of this Poll. Packets the engine
        // collected itself are fetched with TakeWritten below.
        host_.ReceiveWith(this);
        const std::int32_t r = host_.Poll();
        host_.ReceiveWith(nullptr);
        for (host::WrittenPacket& w : host_.TakeWritten())
            end_->Receive(w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()));
        // Cleared only after the collected packets are handed over, so replies written during that
        // loop also join the queue behind earlier ones and the order of writes is kept.
        polling_ = false;
        while (!deferred_.empty()) {
            host_.Deliver(deferred_.front());
            deferred_.pop_front();
        }
        // The handler only counts, and the decisions are made here, outside Poll, one Decide for
        // each counted request.
        for (; g_pendingAccess > 0; --g_pendingAccess) host_.Decide(0xFF000F);
        // Sleeps only when Poll returned nonzero, and for at most 1 ms: a waitMs of 0 gives 0, a
        // waitMs of 50 gives 1. A call can therefore return long before waitMs has passed.
        if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs < 1 ? waitMs : 1));
    }

private:
    // Runs inside Poll, with polling_ set, so anything the server end writes in response is
    // deferred.
    void Receive(const std::uint8_t* p, std::uint32_t n) override { end_->Receive(p, n); }

    host::HostEngine& host_;
    // Null until Attach, because the server end is constructed from the transport and so can't
    // exist before it.
    server::ServerEnd* end_ = nullptr;
    bool polling_ = false;
    std::deque<Bytes> deferred_;
};

class ServerEndThroughTheDriver : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_unique<host::HostEngine>();
        // Set before the driver is loaded and opened, so that a request raised during either step
        // is counted too.
        host_->onAccessRequest = [](host::HostEngine&, std::uint32_t) { ++g_pendingAccess; };
        std::string error;
        ASSERT_TRUE(host_->LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
        ASSERT_EQ(host_->Open(), 0);
        transport_ = std::make_unique<HostTransport>(*host_);
        end_ = std::make_unique<server::ServerEnd>(*transport_);
        transport_->Attach(end_.get());
        end_->UsePump(transport_.get());
        end_->OnDrop([this](server::DropReason r, std::uint32_t, std::uint32_t) { drops_.push_back(r); });
    }
    void TearDown() override {
        // Closes the driver while the transport and server end still exist, then releases in
        // reverse order of construction, since each later object refers to an earlier one. The
        // check on host_ matters because TearDown also runs after a failed SetUp.
        if (host_) host_->Close();
        end_.reset();
        transport_.reset();
        host_.reset();
        g_pendingAccess = 0;
    }

    // Makes one blocking call and checks its return code. A call without an answer gives empty
    // Bytes; an answer with the wrong code is reported but still returned, so the test goes on
    // with it.
    Bytes Ask(std::uint32_t sub, std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Bytes& data,
              std::uint16_t rc, const char* what) {
        Bytes answer;
        std::string why;
        const CallResult r = end_->Call(sub, dg, dat, msg, data, kAnswerMs, &answer, &why);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(r, CallResult::Answered) << what << ": " << server::CallResultText(r) << " " << why;
        if (r != CallResult::Answered) return {};
        EXPECT_EQ(PayloadReturnCode(answer.data()), rc) << what << ", condition " << twain::AnswerCondition(answer.data());
        return answer;
    }

    std::unique_ptr<host::HostEngine> host_;
    std::unique_ptr<HostTransport> transport_;
    std::unique_ptr<server::ServerEnd> end_;
    std::vector<server::DropReason> drops_;
};

TEST_F(ServerEndThroughTheDriver, ScansACompressedPageByBlockingCalls) {
    server::Capabilities ask;
    ask.compressionLevel = 1;
    ASSERT_TRUE(end_->StartBind(ask));
    ASSERT_TRUE(end_->WaitBound(kAnswerMs));
    EXPECT_EQ(end_->Committed().compressionLevel, 1);

    const std::uint32_t sub = end_->OpenSubchannel();
    ASSERT_NE(sub, 0u);
    Ask(sub, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, Bytes(4, 0), TWRC_SUCCESS, "MSG_OPENDSM");

    twain::TW_IDENTITY none{};
    Bytes a = Ask(sub, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, twain::IdentityData(none, 0), TWRC_SUCCESS,
                  "MSG_USERSELECT");
    // The identity the proxy selected is kept for the whole session: it opens and closes the
    // source, and its Id goes into the enable and disable calls.
    twain::TW_IDENTITY source{};
    ASSERT_EQ(twain::ReadIdentity(a.data(), a.size(), &source), twain::RecordError::None);
    EXPECT_STREQ(source.ProductName, "Orvan Virtual Scanner");
    Ask(sub, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, twain::IdentityData(source, 0), TWRC_SUCCESS, "MSG_OPENDS");

    // A capability through the wire into a container in a handle and back.
    a = Ask(sub, DG_CONTROL, DAT_CAPABILITY, MSG_GET, twain::CapabilityIdData(ICAP_PIXELTYPE), TWRC_SUCCESS,
            "ICAP_PIXELTYPE");
    twain::Capability pixel;
    ASSERT_EQ(twain::ReadCapabilityAnswer(a.data(), a.size(), &pixel), twain::RecordError::None);
    EXPECT_EQ(pixel.cap, ICAP_PIXELTYPE);
    EXPECT_FALSE(pixel.items.empty());

    twain::TW_USERINTERFACE ui{};
    Ask(sub, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, twain::UserInterfaceData(ui, source.Id, 0), TWRC_SUCCESS,
        "MSG_ENABLEDS");
    Bytes note;
    // The image calls below are valid only once the source has announced a ready transfer, so the
    // test waits here before asking for them.
    ASSERT_TRUE(end_->WaitNotification(sub, kAnswerMs, &note));
    twain::Notification ready;
    ASSERT_EQ(twain::ReadNotification(note.data(), note.size(), &ready), twain::RecordError::None);
    EXPECT_EQ(ready.message, MSG_XFERREADY);

    a = Ask(sub, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {}, TWRC_SUCCESS, "DAT_IMAGEINFO");
    twain::TW_IMAGEINFO info{};
    ASSERT_EQ(twain::ReadImageInfo(a.data(), a.size(), &info), twain::RecordError::None);
    ASSERT_GT(info.ImageWidth, 0);
    // The seed and page number are not fields of TW_IMAGEINFO, so they are taken from the raw
    // answer by offset.
    const std::uint32_t seed = LoadU32(a.data() + twain::OFF_INFO_SEED), page = LoadU32(a.data() + twain::OFF_INFO_PAGE);

    // The counter is cumulative, so the transfer's share is a difference: 2000 before and 50000
    // after would give 48000.
    const std::uint64_t before = end_->Stats().bytesReceived;
    // A finished native transfer answers TWRC_XFERDONE, not TWRC_SUCCESS.
    a = Ask(sub, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {}, TWRC_XFERDONE, "DAT_IMAGENATIVEXFER");
    ASSERT_FALSE(a.empty());
    const std::uint64_t carried = end_->Stats().bytesReceived - before;
    // Holds a single block whose data pointer serves as the handle, so Lock just returns it. A
    // second Allocate would overwrite the first block, and Free empties it, which would make the
    // comparison below fail.
    struct Memory : twain::HandleMemory {
        twain::TW_HANDLE Allocate(std::uint32_t n) override { return block.assign(n, 0), block.data(); }
        void* Lock(twain::TW_HANDLE h) override { return h; }
        void Unlock(twain::TW_HANDLE) override {}
        void Free(twain::TW_HANDLE) override { block.clear(); }
        std::size_t Size(twain::TW_HANDLE) override { return block.size(); }
        std::vector<std::uint8_t> block;
    } memory;
    twain::TW_HANDLE dib = nullptr;
    ASSERT_EQ(twain::ReadNativeTransfer(a.data(), a.size(), memory, &dib), twain::RecordError::None);
    // The oracle: the page made again from its shape and seed.
    const std::vector<std::uint8_t> expected = twain::RegeneratedDib(info, seed, page);
    // Without this check, two empty pages would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    // Compared as a bool so that a mismatch prints this message and not the bytes of both pages.
    EXPECT_TRUE(memory.block == expected) << "the restored page is the regenerated one";
    EXPECT_LT(carried, expected.size()) << "the page travelled compressed";

    // The session is unwound in the reverse order of its opening: transfer, user interface,
    // source, then source manager.
    Ask(sub, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, twain::PendingXfersData({}), TWRC_SUCCESS, "MSG_ENDXFER");
    Ask(sub, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, twain::UserInterfaceData(ui, source.Id, 0), TWRC_SUCCESS,
        "MSG_DISABLEDS");
    Ask(sub, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, twain::IdentityData(source, 0), TWRC_SUCCESS, "MSG_CLOSEDS");
    Ask(sub, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}, TWRC_SUCCESS, "MSG_CLOSEDSM");
    end_->CloseSubchannel(sub);
    EXPECT_TRUE(drops_.empty()) << "the driver sent nothing the server end had to drop";
}

TEST_F(ServerEndThroughTheDriver, TwoSourcesAtOnceKeepTheirAnswersApart) {
    ASSERT_TRUE(end_->StartBind(server::Capabilities{}));
    ASSERT_TRUE(end_->WaitBound(kAnswerMs));
    const std::uint32_t a = end_->OpenSubchannel(), b = end_->OpenSubchannel();
    ASSERT_NE(a, b);
    Ask(a, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, Bytes(4, 0), TWRC_SUCCESS, "MSG_OPENDSM a");
    Ask(b, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, Bytes(4, 0), TWRC_SUCCESS, "MSG_OPENDSM b");
    // Before a source is open the proxy refuses this in its own way; each
    // answer comes back on its own Subchannel.
    for (std::uint32_t sub : {a, b, a}) {
        // Returning to a after b shows that the call on b didn't disturb the first Subchannel.
        Bytes got = Ask(sub, DG_CONTROL, DAT_STATUS, MSG_GET, {}, TWRC_SUCCESS, "DAT_STATUS");
        ASSERT_FALSE(got.empty());
        // The number is read from the answer's own payload, so a reply handed to the wrong caller
        // would show here.
        EXPECT_EQ(PayloadSubchannel(got.data()), sub);
        twain::TW_STATUS status{};
        EXPECT_EQ(twain::ReadStatus(got.data(), got.size(), &status), twain::RecordError::None);
    }
    Ask(a, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}, TWRC_SUCCESS, "MSG_CLOSEDSM a");
    Ask(b, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}, TWRC_SUCCESS, "MSG_CLOSEDSM b");
    EXPECT_TRUE(drops_.empty());
}

}  // namespace
}  // namespace orvan::test
