// The built driver loaded through Load behind a host engine and a server
// side, with real QelTwnPa.exe proxies: requests, access decisions, the
// proxy's test behaviours through the environment, and waits for messages.
// Every wait gives up after a generous guard, only so that a lost message
// fails the test instead of hanging it; nothing here measures time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/host_engine.h"
#include "simulator/page_checker.h"
#include "simulator/poll_pacer.h"
#include "simulator/scan_session.h"
#include "simulator/server_channel.h"
#include "protocol/twain_data.h"

namespace orvan::test {

using host::Bytes;
using host::ReceivedMessage;

inline constexpr std::uint32_t ACCESS_GRANTED = 0xFF000F;
inline constexpr std::uint32_t ACCESS_REFUSED = 0x800000;

// Requests as the server side builds them.
Bytes OpenDsmRequest(std::uint32_t sub, std::uint32_t seq, std::uint32_t window = 0);
Bytes CloseDsmRequest(std::uint32_t sub, std::uint32_t seq);
// DG_CONTROL / DAT_STATUS / MSG_GET: the proxy answers it in any state.
Bytes StatusRequest(std::uint32_t sub, std::uint32_t seq);
// DG_CONTROL / DAT_USERINTERFACE, hParent at 62 when size allows it.
Bytes UiRequest(std::uint32_t sub, std::uint32_t seq, std::uint32_t msg, std::uint32_t window,
                std::uint32_t size = twain::UI_MESSAGE_SIZE);
// DG_CONTROL / DAT_IDENTITY / msg, the window at 106 when size allows it.
Bytes IdentityRequest(std::uint32_t sub, std::uint32_t seq, std::uint32_t msg, std::uint32_t window,
                      std::uint32_t size = twain::IDENTITY_MESSAGE_SIZE);

// The request as the driver answers it in a proxy's place: MessageType 2,
// the ReturnCode given, every other byte as sent.
Bytes AnsweredInPlace(Bytes request, std::uint16_t returnCode);

// The answer the driver makes in a proxy's place to a request the proxy
// owed (or one it could not be given): the request's TWAIN header alone as a
// 54-byte PA_RESPONSE, TWRC_FAILURE, the condition code given.
Bytes OwedAnswerInPlace(const Bytes& request, std::uint16_t condition);

// The 24 bytes of a capability message's three sets.
Bytes CapabilitySets(const host::Capabilities& committed, const host::Capabilities& offered,
                     const host::Capabilities& requested);

// Environment for the proxies this test program starts from now on.
void SetProcessEnv(const char* name, const char* value);  // value null: unset

class ProxyHost : public ::testing::Test {
protected:
    void TearDown() override;

    // Loads and opens the driver, then binds: requested in the BIND_REQUEST,
    // and the set committed (the driver's offer when none is given).
    void Start(host::HostConfig config = {}, const host::Capabilities& requested = {},
               std::optional<host::Capabilities> commit = std::nullopt);
    // Plays the simulator's sessions to their end as orvan-sim does: polls,
    // hands each message to its session, grants every access request,
    // delivers the checker's results. False at the guard (two minutes).
    bool PlaySessions(std::vector<std::unique_ptr<host::ScanSession>>& sessions, host::PageChecker& checker,
                      host::PollPacer& pacer);
    // Loads and opens the driver; no bind packet yet.
    void StartUnbound(host::HostConfig config = {});
    // A bind exchange on the open driver, as Start makes it.
    void Bind(const host::Capabilities& requested, std::optional<host::Capabilities> commit = std::nullopt);
    // DriverClose; it must return.
    void Stop();

    // Set for the proxies started while it is set; TearDown clears it.
    void ProxyEnv(const char* name, const std::string& value);
    void ClearProxyEnv();

    void Send(const Bytes& request) { server_->SendRequest(request); }
    void Decide(std::uint32_t access) { host_->Decide(access); }
    void SendGranted(const Bytes& request) {
        Send(request);
        Decide(ACCESS_GRANTED);
    }

    // Polls until nothing more is queued; what arrives joins received_.
    void PollAll();
    // Polls until a message that matches arrives and takes it out; none,
    // with a failure, at the guard.
    std::optional<ReceivedMessage> WaitFor(const std::function<bool(const ReceivedMessage&)>& match,
                                           const std::string& what);
    // The TWAIN_RESPONSE to (sub, seq).
    std::optional<Bytes> WaitAnswer(std::uint32_t sub, std::uint32_t seq);
    // Sends the request (granting it unless it opens or closes the source
    // manager) and waits for its answer.
    std::optional<Bytes> Ask(const Bytes& request);
    // Asks and checks the answer's return code; the answer, or empty when
    // none came.
    Bytes Expect(const Bytes& request, std::uint16_t rc, const char* what);
    // Opens the source manager for sub (one proxy), checks its answer and
    // gives it back (empty when none came).
    Bytes OpenSession(std::uint32_t sub, std::uint32_t window = 0);
    // The messages received for sub and not taken, after one poll.
    std::vector<ReceivedMessage> Unclaimed(std::uint32_t sub);
    // Probes sub with granted requests until the driver answers one in the
    // proxy's place: the record has gone.
    bool WaitUntilNoProxy(std::uint32_t sub);

    std::uint32_t NextSeq() { return ++seq_; }
    host::HostEngine& host() { return *host_; }
    host::ServerChannel& server() { return *server_; }

    std::unique_ptr<host::HostEngine> host_;
    std::unique_ptr<host::ServerChannel> server_;
    host::Capabilities requested_, offered_, committed_;
    std::deque<ReceivedMessage> received_;
    bool open_ = false;
    // The driver's tracing goes to the host's service (support/trace_routing.h).
    bool routeTracing_ = false;

private:
    std::vector<std::string> env_;
    std::uint32_t seq_ = 1000;
};

// Checks that answer is the proxy's PA_RESPONSE to request.
void ExpectAnswerTo(const Bytes& answer, const Bytes& request);

}  // namespace orvan::test
