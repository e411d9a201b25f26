// A channel to a real child process: pipe_peer, started beside this test
// program as the driver starts its proxy, takes over its standard handles
// with the child side's constructor.
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

std::string PeerPath() {
    char path[1024];
    std::uint32_t n = platform::ExecutablePath(path, sizeof path);
    if (n == 0 || n >= sizeof path) return "";
    std::string p(path, n);
    p.resize(p.rfind(platform::PathSeparator()) + 1);
#if defined(_WIN32)
    return p + "pipe_peer.exe";
#else
    return p + "pipe_peer";
#endif
}

std::string U32(std::uint32_t v) {
    std::string s(4, '\0');
    StoreU32(s.data(), v);
    return s;
}

// A handle this process opened inheritable (without close-on-exec), with a
// number far above those a fresh peer holds of its own. On Windows a
// signalled event, which the peer recognises.
OsHandle OpenStrayHandle() {
#if defined(_WIN32)
    std::vector<HANDLE> filler;
    for (int i = 0; i < 600; ++i) filler.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateEventA(&sa, TRUE, TRUE, nullptr);
    for (HANDLE f : filler) CloseHandle(f);
    return reinterpret_cast<OsHandle>(h);
#else
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) return platform::kNoHandle;
    int high = fcntl(fd, F_DUPFD, 200);
    close(fd);
    return high < 0 ? platform::kNoHandle : static_cast<OsHandle>(high) + 1;
#endif
}

#if defined(_WIN32)
// The launch without a handle list, as a system that refuses the list gets
// it: every inheritable handle of this process goes along.
bool LaunchInheritingEverything(const std::string& path, OsHandle in, OsHandle out) {
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = reinterpret_cast<HANDLE>(in);
    si.hStdOutput = si.hStdError = reinterpret_cast<HANDLE>(out);
    PROCESS_INFORMATION pi;
    char cmd[] = "serve";
    if (!CreateProcessA(path.c_str(), cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}
#endif

class ProcessTest : public PipeTest {
protected:
    // A parent-side channel with a writer thread, as the driver makes them,
    // and the peer started on its child ends.
    void Launch([[maybe_unused]] bool platformLaunch = true) {
        ch_ = PipeChannelCreate(&Recorder::Callback, rec_.Context(), 0, 1);
        ASSERT_NE(ch_, nullptr);
        const std::string path = PeerPath();
#if defined(_WIN32)
        if (!platformLaunch) {
            ASSERT_TRUE(LaunchInheritingEverything(path, ch_->ChildInput.load(), ch_->ChildOutput.load())) << path;
            // The peer holds its own copies; ours must go, or the pipes
            // would not break when it ends.
            platform::HandleClose(ch_->ChildInput.exchange(platform::kNoHandle));
            platform::HandleClose(ch_->ChildOutput.exchange(platform::kNoHandle));
            return;
        }
#endif
        // The peer holds its own copies; the channel closes ours, or the
        // pipes would not break when it ends.
        ASSERT_TRUE(PipeChannelLaunchChild(ch_, path.c_str(), "serve")) << path;
        EXPECT_EQ(ch_->ChildInput.load(), platform::kNoHandle);
        EXPECT_EQ(ch_->ChildOutput.load(), platform::kNoHandle);
    }
    void Send(const std::string& body) {
        EXPECT_EQ(PipeChannelWrite(ch_, body.data(), static_cast<std::uint32_t>(body.size()), nullptr), body.size());
    }
    std::string Answer(std::size_t n) {
        rec_.WaitFor(PIPE_EVENT_MESSAGE, n);
        return rec_.Bodies()[n - 1];
    }
    void CloseAfterTheReaderEnded() {
        rec_.WaitClosed();
        CloseAndWait(ch_);
    }

    // Whether the peer holds the handle of this process with that number.
    bool PeerHolds(OsHandle h) {
        Send(std::string(1, PEER_HANDLE) + U32(static_cast<std::uint32_t>(h)));
        const std::string answer = Answer(++asked_);
        EXPECT_EQ(answer.size(), 5u);
        EXPECT_EQ(answer[0], PEER_HANDLE_HELD);
        return answer.size() == 5 && LoadU32(answer.data() + 1) == 1;
    }

    Recorder rec_;
    PipeChannel* ch_ = nullptr;
    std::size_t asked_ = 0;
};

TEST_F(ProcessTest, EchoPingAndCloseWhileThePeerIsAlive) {
    Launch();
    Send("Ehello");
    EXPECT_EQ(Answer(1), "ehello");
    EXPECT_EQ(PipeChannelPing(ch_), 0u);  // its pong is taken without a callback
    Send("E");
    EXPECT_EQ(Answer(2), "e");
    WaitOutOfCallback(rec_, PIPE_EVENT_MESSAGE, ch_);
    // The peer answers the close request; only that ends our reader, which
    // makes its last call before the close returns.
    PipeChannelClose(ch_);
    EXPECT_EQ(rec_.Count(PIPE_EVENT_CLOSED), 1u);
    EXPECT_EQ(rec_.Count(PIPE_EVENT_MESSAGE), 2u);
    EXPECT_EQ(Watch().Released(ch_), 1);
}

TEST_F(ProcessTest, LargeMessagesCrossIntact) {
    // 64 MiB from the peer, read in pieces of 2018 bytes and checked
    // against the pattern the peer generated.
    const std::uint32_t big = 64u << 20;
    const std::uint32_t seed = 0x5EED;
    std::uint64_t read = 0, wrong = 0;
    std::uint32_t pieces = 0;
    std::string small;
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        if (n != big) {
            small = Recorder::ReadBody(ch, n);
            return;
        }
        std::uint8_t piece[PEER_READ_PIECE];
        while (read < n) {
            std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(n - read, sizeof piece));
            std::uint32_t got = 0;
            if (PipeChannelRead(ch, piece, want, &got) != 1) break;
            for (std::uint32_t i = 0; i < got; ++i) wrong += piece[i] != PatternByte(seed, read + i);
            read += got;
            ++pieces;
        }
    };
    Launch();

    // 3 MiB and a little from us, which the peer reads in the same pieces.
    const std::uint32_t out = (3u << 20) + 17;
    std::string check = std::string(1, PEER_CHECK) + U32(0xABCD) + Pattern(0xABCD, out);
    Send(check);
    rec_.WaitFor(PIPE_EVENT_MESSAGE, 1);
    EXPECT_EQ(small, std::string(1, PEER_CHECKED) + U32(out) + U32(1));

    Send(std::string(1, PEER_SEND) + U32(big) + U32(seed));
    rec_.WaitFor(PIPE_EVENT_MESSAGE, 2);
    EXPECT_EQ(read, big);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(pieces, (big + PEER_READ_PIECE - 1) / PEER_READ_PIECE);

    // The peer closes from within its callback: its close request ends our
    // reader, and our close then finds it ended.
    Send(std::string(1, PEER_CLOSE));
    CloseAfterTheReaderEnded();
    EXPECT_EQ(rec_.Count(PIPE_EVENT_MESSAGE), 2u);
}

TEST_F(ProcessTest, PeerThatEndsBreaksThePipes) {
    Launch();
    Send("Eup");
    EXPECT_EQ(Answer(1), "eup");
    Send(std::string(1, PEER_EXIT));
    CloseAfterTheReaderEnded();
}

TEST_F(ProcessTest, ClosedFromTheMessageCallbackWhileThePeerIsAlive) {
    rec_.onMessage = [](PipeChannel* ch, std::uint32_t n) {
        Recorder::ReadBody(ch, n);
        PipeChannelClose(ch);
    };
    Launch();
    Send("Ebye");
    Watch().WaitReleased(ch_);  // by the reader, after its last callback
    EXPECT_EQ(rec_.Count(PIPE_EVENT_MESSAGE), 1u);
    EXPECT_EQ(rec_.Count(PIPE_EVENT_CLOSED), 1u);
}

// The peer inherits its pipes and nothing else of this process: not a
// handle that is open and inheritable here (POSIX: a descriptor without
// close-on-exec; Windows: an inheritable handle, kept out by the launch's
// handle list).
TEST_F(ProcessTest, OnlyThePipesReachThePeer) {
    const OsHandle stray = OpenStrayHandle();
    ASSERT_NE(stray, platform::kNoHandle);
    Launch();
    EXPECT_FALSE(PeerHolds(stray));
#if !defined(_WIN32)
    // What the peer does hold it reports as held: its standard input, which
    // points at /dev/null now.
    EXPECT_TRUE(PeerHolds(platform::StdInput()));
#endif
    Send(std::string(1, PEER_CLOSE));
    CloseAfterTheReaderEnded();
    platform::HandleClose(stray);
}

#if defined(_WIN32)
// The same handle reaches a peer started without the handle list: the
// inheritance that the list keeps out, and that the probe sees.
TEST_F(ProcessTest, WithoutAHandleListTheStrayHandleReachesThePeer) {
    const OsHandle stray = OpenStrayHandle();
    ASSERT_NE(stray, platform::kNoHandle);
    Launch(false);
    EXPECT_TRUE(PeerHolds(stray));
    Send(std::string(1, PEER_CLOSE));
    CloseAfterTheReaderEnded();
    platform::HandleClose(stray);
}

// The proxy's start-up: no critical-error, fault or missing-file dialogs,
// added to the mode the process had.
TEST(ErrorDialogs, SuppressedOnTopOfTheInheritedMode) {
    const UINT before = SetErrorMode(SEM_NOALIGNMENTFAULTEXCEPT);
    platform::SuppressErrorDialogs();
    const UINT mode = GetErrorMode();
    SetErrorMode(before);
    EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, static_cast<UINT>(SEM_FAILCRITICALERRORS));
    EXPECT_EQ(mode & SEM_NOGPFAULTERRORBOX, static_cast<UINT>(SEM_NOGPFAULTERRORBOX));
    EXPECT_EQ(mode & SEM_NOOPENFILEERRORBOX, static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
    EXPECT_EQ(mode & SEM_NOALIGNMENTFAULTEXCEPT, static_cast<UINT>(SEM_NOALIGNMENTFAULTEXCEPT));
}
#endif

struct NoStartCase {
    const char* name;
    const char* path;  // null: the peer's path
    bool faultLaunch;
};

class LaunchWithoutAChild : public PipeTest, public ::testing::WithParamInterface<NoStartCase> {};

// A launch that starts nothing still closes this side's copies of the
// child's ends: both pipes break, and the reader ends without any peer.
TEST_P(LaunchWithoutAChild, ClosesTheChildEnds) {
    const NoStartCase& c = GetParam();
    const long handles = OpenHandleCount();
    Recorder rec;
    PipeChannel* ch = PipeChannelCreate(&Recorder::Callback, rec.Context(), 0, 1);
    ASSERT_NE(ch, nullptr);
    const std::string peer = PeerPath();
    if (c.faultLaunch) platform::FaultFailNth(platform::Fault::Process, 1);
    EXPECT_FALSE(PipeChannelLaunchChild(ch, c.path ? c.path : peer.c_str(), "serve"));
    platform::FaultReset();
    EXPECT_EQ(ch->ChildInput.load(), platform::kNoHandle);
    EXPECT_EQ(ch->ChildOutput.load(), platform::kNoHandle);
    rec.WaitClosed();
    EXPECT_FALSE(PipeChannelLaunchChild(ch, peer.c_str(), "serve")) << "once per channel";
    CloseAndWait(ch);
    if (handles >= 0) {
        EXPECT_EQ(OpenHandleCount(), handles);
    }
}

INSTANTIATE_TEST_SUITE_P(Launches, LaunchWithoutAChild,
                         ::testing::Values(NoStartCase{"NoPath", "", false}, NoStartCase{"LaunchFails", nullptr, true}),
                         [](const ::testing::TestParamInfo<NoStartCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvan::test
