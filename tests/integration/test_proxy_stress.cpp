// Several sessions at once: answers streaming from several proxies while
// requests arrive, sessions close and open again, and the driver closes in
// the middle of it all. Bounded, so that it also runs under the sanitizers.
#include <algorithm>
#include <map>
#include <set>

#include "integration/support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

using Stress = ProxyHost;

// Every status answer a proxy of these sessions writes is padded to its
// size; each must arrive whole, once, and in the order it was asked for.
struct Session {
    std::uint32_t sub;
    std::uint32_t answerSize;
    std::vector<std::uint32_t> asked;  // status requests, in order
    std::vector<std::uint32_t> got;    // their answers, in arrival order
    std::uint32_t notifications = 0;
    // Closed while answers were owed: those its proxy drops on its way out
    // are answered in its place, as failed.
    bool closed = false;
    std::uint32_t answeredInPlace = 0;
};

class Accounting {
public:
    void Ask(Session& s, std::uint32_t seq) {
        s.asked.push_back(seq);
        owner_[seq] = &s;
    }
    // Takes one message; false when it is not one of the answers asked for.
    bool Take(const ReceivedMessage& m) {
        const Bytes& p = m.payload;
        if (p.size() < TWAIN_HEADER_SIZE) return false;
        auto it = owner_.find(PayloadSeqNum(p.data()));
        if (it == owner_.end()) return false;
        Session& s = *it->second;
        if (PayloadSubchannel(p.data()) != s.sub) return false;
        if (m.command == TWAIN_NOTIFY) {
            s.notifications++;
            return p.size() == 3000 && PayloadMessageType(p.data()) == 4;
        }
        if (s.closed && p.size() == TWAIN_HEADER_SIZE && PayloadReturnCode(p.data()) == TWRC_FAILURE &&
            AnswerCondition(p.data()) == TWCC_OPERATIONERROR &&
            std::find(s.got.begin(), s.got.end(), PayloadSeqNum(p.data())) == s.got.end()) {
            s.answeredInPlace++;
            return true;
        }
        if (!IsTriplet(p.data(), DG_CONTROL, DAT_STATUS, MSG_GET) || p.size() != s.answerSize) return false;
        for (std::uint32_t i = STATUS_ANSWER_SIZE; i < p.size(); ++i)
            if (p[i] != PadByte(i)) return false;
        s.got.push_back(PayloadSeqNum(p.data()));
        return true;
    }

private:
    std::map<std::uint32_t, Session*> owner_;
};

// The answers of a session form a prefix of what it asked, in order; a
// session that was not closed before its answers were in has them all.
void ExpectPrefix(const Session& s, bool complete) {
    SCOPED_TRACE(s.sub);
    ASSERT_LE(s.got.size(), s.asked.size());
    for (std::size_t i = 0; i < s.got.size(); ++i) EXPECT_EQ(s.got[i], s.asked[i]) << i;
    if (complete) {
        EXPECT_EQ(s.got.size(), s.asked.size());
    }
}

TEST_F(Stress, SessionsStreamWhileOthersCloseAndOpen) {
    constexpr int kRounds = 2, kSessions = 4, kRequests = 6;
    const std::uint32_t sizes[kSessions] = {58, 70000, 2019, 150001};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Start();
        std::vector<Session> sessions;
        for (int i = 0; i < kSessions; ++i) sessions.push_back({std::uint32_t(200 + i), sizes[i], {}, {}, 0});
        Accounting books;
        for (Session& s : sessions) {
            ProxyEnv("ORVAN_PROXY_ANSWER_SIZE", std::to_string(s.answerSize) + "@1/8/1");
            if (s.sub == 201) ProxyEnv("ORVAN_PROXY_NOTIFY", "4:3000@1/8/1");
            OpenSession(s.sub);
            ClearProxyEnv();
        }
        // Requests to every session in turn, polling in between; the first
        // two sessions close while their answers still stream.
        std::uint32_t bad = 0;
        for (int r = 0; r < kRequests; ++r) {
            for (Session& s : sessions) {
                const std::uint32_t seq = NextSeq();
                books.Ask(s, seq);
                SendGranted(StatusRequest(s.sub, seq));
            }
            PollAll();
            while (!received_.empty()) {
                if (!books.Take(received_.front())) ++bad;
                received_.pop_front();
            }
        }
        for (int i = 0; i < 2; ++i) {
            sessions[i].closed = true;
            Send(CloseDsmRequest(sessions[i].sub, NextSeq()));
        }
        // The same Subchannel again, while the old proxy may still be ending.
        Session reopened{sessions[0].sub, STATUS_ANSWER_SIZE, {}, {}, 0};
        Send(OpenDsmRequest(reopened.sub, NextSeq()));
        const std::uint32_t seq = NextSeq();
        books.Ask(reopened, seq);
        SendGranted(StatusRequest(reopened.sub, seq));

        // The sessions still open have every answer; so does the new one.
        for (std::size_t i = 2; i < sessions.size(); ++i) {
            Session& s = sessions[i];
            while (s.got.size() < s.asked.size()) {
                auto m = WaitFor([](const ReceivedMessage&) { return true; },
                                 "an answer of session " + std::to_string(s.sub));
                if (!m) break;
                if (!books.Take(*m) && PayloadMessageType(m->payload.data()) == PA_RESPONSE &&
                    !IsTriplet(m->payload.data(), DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM) &&
                    !IsTriplet(m->payload.data(), DG_CONTROL, DAT_PARENT, MSG_OPENDSM))
                    ++bad;
            }
        }
        while (reopened.got.empty()) {
            auto m = WaitFor([](const ReceivedMessage&) { return true; }, "the answer of the reopened session");
            if (!m) break;
            books.Take(*m);
        }
        EXPECT_EQ(bad, 0u);
        for (std::size_t i = 0; i < sessions.size(); ++i) ExpectPrefix(sessions[i], i >= 2);
        ExpectPrefix(reopened, true);
        EXPECT_EQ(server().stats().malformed, 0u);

        // A last burst, and the driver closes while it streams.
        for (std::size_t i = 2; i < sessions.size(); ++i)
            for (int r = 0; r < 3; ++r) SendGranted(StatusRequest(sessions[i].sub, NextSeq()));
        Send(CloseDsmRequest(sessions[3].sub, NextSeq()));
        Stop();
    }
}

// Sessions opened and closed in quick succession, before or after their
// proxies register: nothing is answered twice or comes out broken, and the
// driver closes cleanly behind them.
TEST_F(Stress, QuickOpenAndCloseOfManySessions) {
    Start();
    constexpr int kRounds = 3, kSessions = 5;
    std::set<std::uint32_t> seen;
    std::uint32_t duplicates = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kSessions; ++i) {
            const std::uint32_t sub = 300 + i;
            Send(OpenDsmRequest(sub, NextSeq()));
            SendGranted(StatusRequest(sub, NextSeq()));
            Send(CloseDsmRequest(sub, NextSeq()));
        }
        PollAll();
        for (const ReceivedMessage& m : received_)
            if (!seen.insert(PayloadSeqNum(m.payload.data())).second) ++duplicates;
        received_.clear();
    }
    // One session that stays, to show the driver still serves.
    OpenSession(399);
    auto a = Ask(StatusRequest(399, NextSeq()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), STATUS_ANSWER_SIZE);
    PollAll();
    for (const ReceivedMessage& m : received_)
        if (!seen.insert(PayloadSeqNum(m.payload.data())).second) ++duplicates;
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(server().stats().malformed, 0u);
}

}  // namespace
}  // namespace orvan::test
