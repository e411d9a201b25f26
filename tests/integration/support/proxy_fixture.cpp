#include "proxy_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "driver/core/host_interface.h"
#include "simulator/proxy_settings.h"
#include "trace_routing.h"
#include "twain/twain_values.h"

namespace orvan::test {

using namespace twain;

namespace {
// Only there to turn a lost message into a failure.
constexpr std::chrono::seconds kGuard{90};

Bytes U32Data(std::uint32_t v) {
    Bytes b(4);
    StoreU32(b.data(), v);
    return b;
}
}  // namespace

Bytes OpenDsmRequest(std::uint32_t sub, std::uint32_t seq, std::uint32_t window) {
    return host::BuildRequest(sub, seq, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, U32Data(window));
}

Bytes CloseDsmRequest(std::uint32_t sub, std::uint32_t seq) {
    return host::BuildRequest(sub, seq, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM);
}

Bytes StatusRequest(std::uint32_t sub, std::uint32_t seq) {
    return host::BuildRequest(sub, seq, DG_CONTROL, DAT_STATUS, MSG_GET);
}

// A size below DATA gives no data at all, since the subtraction would otherwise wrap to a huge
// unsigned length.
Bytes UiRequest(std::uint32_t sub, std::uint32_t seq, std::uint32_t msg, std::uint32_t window, std::uint32_t size) {
    Bytes data(size > DATA ? size - DATA : 0, 0);
    Bytes m = host::BuildRequest(sub, seq, DG_CONTROL, DAT_USERINTERFACE, msg, data);
    // Every byte of the record is set, so that a write beside the window shows.
    for (std::size_t i = DATA; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The window goes in after the fill pattern, which would overwrite it. With the field at 62, a
    // message needs 66 bytes to hold it; a shorter one keeps only the pattern.
    if (m.size() >= OFF_UI_WINDOW + 4) StoreU32(&m[OFF_UI_WINDOW], window);
    return m;
}

// Unlike UiRequest, the data stays zero apart from the window. With the field at 106, a message
// shorter than 110 bytes carries no window.
Bytes IdentityRequest(std::uint32_t sub, std::uint32_t seq, std::uint32_t msg, std::uint32_t window,
                      std::uint32_t size) {
    Bytes data(size > DATA ? size - DATA : 0, 0);
    Bytes m = host::BuildRequest(sub, seq, DG_CONTROL, DAT_IDENTITY, msg, data);
    if (m.size() >= OFF_ID_WINDOW + 4) StoreU32(&m[OFF_ID_WINDOW], window);
    return m;
}

// The request is taken by value, so the caller's bytes stay as sent and can still be compared with
// the answer.
Bytes AnsweredInPlace(Bytes request, std::uint16_t returnCode) {
    StoreU32(&request[OFF_MESSAGE_TYPE], PA_RESPONSE);
    StoreU16(&request[OFF_RETURN_CODE], returnCode);
    return request;
}

// The request must hold at least a full header. Subchannel, sequence number and triplet carry over
// with the copied bytes, while the payload length is rewritten because the data is cut off.
Bytes OwedAnswerInPlace(const Bytes& request, std::uint16_t condition) {
    Bytes a(request.begin(), request.begin() + TWAIN_HEADER_SIZE);
    StoreU32(&a[OFF_PAYLOAD_LENGTH], TWAIN_HEADER_SIZE);
    StoreU32(&a[OFF_MESSAGE_TYPE], PA_RESPONSE);
    StoreU16(&a[OFF_RETURN_CODE], TWRC_FAILURE);
    StoreU16(&a[twain::OFF_CONDITION_CODE], condition);
    return a;
}

Bytes CapabilitySets(const host::Capabilities& committed, const host::Capabilities& offered,
                     const host::Capabilities& requested) {
    Bytes b(24);
    // Each set takes eight bytes: four for cap1, two for the level and one each for cap3 and cap4.
    // The offered level therefore lies at 8 + 4 = 12.
    auto store = [&](std::size_t at, const host::Capabilities& c) {
        StoreU32(&b[at], c.cap1);
        StoreU16(&b[at + 4], c.compressionLevel);
        b[at + 6] = c.cap3;
        b[at + 7] = c.cap4;
    };
    store(0, committed);
    store(8, offered);
    store(16, requested);
    return b;
}

void SetProcessEnv(const char* name, const char* value) { host::SetEnvironment(name, value); }

void ExpectAnswerTo(const Bytes& answer, const Bytes& request) {
    // The size is asserted before any field is read. A failed assertion leaves only this function,
    // so the calling test goes on.
    ASSERT_GE(answer.size(), TWAIN_HEADER_SIZE);
    EXPECT_EQ(PayloadLength(answer.data()), answer.size());
    EXPECT_EQ(PayloadMessageType(answer.data()), PA_RESPONSE);
    EXPECT_EQ(PayloadSubchannel(answer.data()), PayloadSubchannel(request.data()));
    EXPECT_EQ(PayloadSeqNum(answer.data()), PayloadSeqNum(request.data()));
    EXPECT_TRUE(
        IsTriplet(answer.data(), PayloadDG(request.data()), PayloadDAT(request.data()), PayloadMSG(request.data())));
}

void ProxyHost::TearDown() {
    // A test may have called Stop itself, and open_ keeps the driver from being closed twice. The
    // server side works on the engine it was built with, so it is released first.
    if (open_) Stop();
    server_.reset();
    host_.reset();
    ClearProxyEnv();
}

void ProxyHost::Start(host::HostConfig config, const host::Capabilities& requested,
                      std::optional<host::Capabilities> commit) {
    StartUnbound(std::move(config));
    // A failed assertion in StartUnbound returns only from there, so open_ decides whether there
    // is a driver to bind.
    if (!open_) return;
    Bind(requested, commit);
}

void ProxyHost::StartUnbound(host::HostConfig config) {
    server_.reset();
    host_.reset();
    received_.clear();
    host_ = std::make_unique<host::HostEngine>(std::move(config));
    std::string error;
    ASSERT_TRUE(host_->LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
    // Routing needs the driver's module in memory and has to be in place before the driver opens,
    // hence its position between the two calls.
    if (routeTracing_) {
        ASSERT_TRUE(RouteDriverTracing(&error)) << error;
    }
    ASSERT_EQ(host_->Open(), HOST_STATUS_OK);
    open_ = true;
    server_ = std::make_unique<host::ServerChannel>(*host_);
}

void ProxyHost::Bind(const host::Capabilities& requested, std::optional<host::Capabilities> commit) {
    requested_ = requested;
    ASSERT_TRUE(server_->Bind(requested, &offered_));
    committed_ = offered_;
    if (commit) {
        // A second commit replaces what the bind committed.
        committed_ = *commit;
        host_->Deliver(host::BuildBindPacket(BIND_COMMIT, committed_));
    }
}

void ProxyHost::Stop() {
    // Cleared before the close, so that TearDown does not close again even when the close reports
    // a failure.
    open_ = false;
    EXPECT_EQ(host_->Close(), HOST_STATUS_OK);
    // What was queued before the close is gone with the queue.
    host_->TakeWritten();
}

void ProxyHost::ProxyEnv(const char* name, const std::string& value) {
    SetProcessEnv(name, value.c_str());
    // Setting a name twice changes its value but lists it once. ClearProxyEnv unsets the listed
    // names and does not bring back values they had earlier.
    if (std::find(env_.begin(), env_.end(), name) == env_.end()) env_.push_back(name);
}

void ProxyHost::ClearProxyEnv() {
    for (const std::string& name : env_) SetProcessEnv(name.c_str(), nullptr);
    env_.clear();
}

bool ProxyHost::PlaySessions(std::vector<std::unique_ptr<host::ScanSession>>& sessions, host::PageChecker& checker,
                             host::PollPacer& pacer) {
    for (auto& s : sessions) s->Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::uint32_t decided = 0;
    for (;;) {
        bool done = true;
        for (auto& s : sessions) done = done && s->Done();
        if (done) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        while (decided < host_->AccessRequests()) {
            Decide(ACCESS_GRANTED);
            ++decided;
        }
        const std::uint64_t before = server_->stats().bytesReceived;
        server_->Poll();
        bool moved = checker.DeliverFinished() || server_->stats().bytesReceived != before;
        while (server_->HasMessage()) {
            ReceivedMessage m = server_->TakeMessage();
            moved = true;
            if (m.payload.size() < PAYLOAD_HEAD_SIZE) continue;
            const std::uint32_t sub = PayloadSubchannel(m.payload.data());
            for (auto& s : sessions)
                if (sub == s->subchannel()) s->OnMessage(std::move(m));
        }
        pacer.Pause(moved, host_->MicrosUntilLinkFree());
    }
}

void ProxyHost::PollAll() {
    // This does not wait: any status other than OK ends the loop, and a proxy that is still
    // working simply adds nothing yet.
    while (server_->Poll() == HOST_STATUS_OK) {}
    while (server_->HasMessage()) received_.push_back(server_->TakeMessage());
}

// The search covers everything in received_, including messages that came during earlier waits,
// and takes the oldest match.
std::optional<ReceivedMessage> ProxyHost::WaitFor(const std::function<bool(const ReceivedMessage&)>& match,
                                                  const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
        PollAll();
        auto it = std::find_if(received_.begin(), received_.end(), match);
        if (it != received_.end()) {
            ReceivedMessage m = std::move(*it);
            received_.erase(it);
            return m;
        }
        // The time is checked after the poll and the search, so a message that arrived during the
        // last sleep is still found.
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "nothing came: " << what;
    return std::nullopt;
}

std::optional<Bytes> ProxyHost::WaitAnswer(std::uint32_t sub, std::uint32_t seq) {
    auto m = WaitFor(
        [&](const ReceivedMessage& r) {
            return r.command == TWAIN_RESPONSE && r.payload.size() >= PAYLOAD_HEAD_SIZE &&
                   PayloadSubchannel(r.payload.data()) == sub && PayloadSeqNum(r.payload.data()) == seq;
        },
        "the answer to subchannel " + std::to_string(sub) + " seq " + std::to_string(seq));
    if (!m) return std::nullopt;
    return std::move(m->payload);
}

std::optional<Bytes> ProxyHost::Ask(const Bytes& request) {
    // Opening and closing the source manager are sent without an access decision; any other
    // triplet is granted straight after it is sent.
    const bool gated = !(IsTriplet(request.data(), DG_CONTROL, DAT_PARENT, MSG_OPENDSM) ||
                         IsTriplet(request.data(), DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM));
    if (gated)
        SendGranted(request);
    else
        Send(request);
    return WaitAnswer(PayloadSubchannel(request.data()), PayloadSeqNum(request.data()));
}

// A wrong return code marks the test as failed but still gives the answer back; only a missing
// answer gives empty bytes.
Bytes ProxyHost::Expect(const Bytes& request, std::uint16_t rc, const char* what) {
    auto a = Ask(request);
    EXPECT_TRUE(a) << what;
    if (!a) return {};
    EXPECT_EQ(PayloadReturnCode(a->data()), rc) << what << " cc " << LoadU16(&(*a)[OFF_CONDITION_CODE]);
    return *a;
}

Bytes ProxyHost::OpenSession(std::uint32_t sub, std::uint32_t window) {
    const Bytes open = OpenDsmRequest(sub, NextSeq(), window);
    auto a = Ask(open);
    if (!a) return {};
    ExpectAnswerTo(*a, open);
    EXPECT_EQ(PayloadReturnCode(a->data()), TWRC_SUCCESS);
    EXPECT_EQ(AnswerState(a->data()), STATE_DSM_OPEN);
    // The size is checked before the window and the capability count are read. Wrong values there
    // fail the test but still return the answer.
    if (a->size() != PARENT_ANSWER_SIZE) {
        ADD_FAILURE() << "the open's answer has " << a->size() << " bytes";
        return {};
    }
    EXPECT_EQ(LoadU32(&(*a)[OFF_PARENT_WINDOW]), window);
    EXPECT_EQ(LoadU32(&(*a)[OFF_PARENT_CAP_COUNT]), 1u) << "the capability message came before the open";
    return std::move(*a);
}

// Returns copies and leaves the messages in received_, so a later wait can still take them.
std::vector<ReceivedMessage> ProxyHost::Unclaimed(std::uint32_t sub) {
    PollAll();
    std::vector<ReceivedMessage> out;
    for (const ReceivedMessage& m : received_)
        if (m.payload.size() >= PAYLOAD_HEAD_SIZE && PayloadSubchannel(m.payload.data()) == sub) out.push_back(m);
    return out;
}

bool ProxyHost::WaitUntilNoProxy(std::uint32_t sub) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() <= until) {
        // Each probe has its own sequence number, so a late answer to an earlier probe is not
        // mistaken for the answer to this one.
        const Bytes probe = StatusRequest(sub, NextSeq());
        SendGranted(probe);
        PollAll();
        auto it = std::find_if(received_.begin(), received_.end(), [&](const ReceivedMessage& r) {
            return r.payload.size() >= TWAIN_HEADER_SIZE && PayloadSubchannel(r.payload.data()) == sub &&
                   PayloadSeqNum(r.payload.data()) == PayloadSeqNum(probe.data());
        });
        if (it != received_.end()) {
            // An answer in the proxy's place equals the probe except for message type and return
            // code. Any other answer is dropped and probing continues.
            const bool inPlace = it->payload == AnsweredInPlace(probe, TWRC_FAILURE);
            received_.erase(it);
            if (inPlace) return true;
        }
        // A probe that reached the old record goes with it, unanswered.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the record of subchannel " << sub << " never went";
    return false;
}

}  // namespace orvan::test
