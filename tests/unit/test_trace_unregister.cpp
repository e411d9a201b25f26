// A process that registers the provider, traces and unregisters it: every
// point is silent from then on, also after another registration attempt.
#include <gtest/gtest.h>

#include "driver/trace/guids.h"
#include "driver/trace/trace.h"
#include "trace_recorder.h"

using namespace orvan;
using namespace orvan::trace;
using orvan::tracetest::EnableBuffer;
using orvan::tracetest::LoggerOf;
using orvan::tracetest::TraceRecorder;

namespace {
std::uint32_t Enable() {
    auto buffer = EnableBuffer(0xFFF, 255);
    std::uint32_t size = 48;
    return ControlCallback(4, nullptr, &size, buffer.data());
}
}  // namespace

TEST(TraceUnregistration, SilencesThePointsForTheRestOfTheProcess) {
    TraceRecorder recorder;
    Register();
    auto regs = recorder.Registrations();
    ASSERT_EQ(regs.size(), 1u);
    ASSERT_EQ(Enable(), 0u);
    Point(Component::Core, 18, Class::EntryExit);
    ASSERT_EQ(recorder.TakeEvents().size(), 1u);

    Unregister();
    EXPECT_EQ(g_control.load(), nullptr);
    EXPECT_EQ(recorder.Unregistrations(), std::vector<std::uint64_t>{regs[0].handle});
    Point(Component::Core, 19, Class::EntryExit);
    PointString(Component::Core, 11, Class::Info, "QELTWN ");

    // The service may still call back: nothing is left to enable.
    EXPECT_EQ(Enable(), 0u);
    Point(Component::Core, 19, Class::EntryExit);
    Unregister();
    EXPECT_EQ(recorder.Unregistrations().size(), 1u);

    // The once-flag stays set: no second registration.
    Register();
    EXPECT_EQ(recorder.Registrations().size(), 1u);
    EXPECT_EQ(g_control.load(), nullptr);
    EXPECT_EQ(Enable(), 0u);
    Point(Component::Core, 19, Class::EntryExit);
    EXPECT_TRUE(recorder.TakeEvents().empty());

    // A thread that read the logger handle just before unregistration still
    // writes its event: the writer does not look at the provider again.
    const std::uint32_t v = 1;
    Arg args[] = {{&v, 4}, {nullptr, 0}};
    WriteTraceMessage(LoggerOf(0xFFF, 255), MessageGuid(Component::Core), 25, args);
    EXPECT_EQ(recorder.TakeEvents().size(), 1u);
}
