// A process whose first registration finds no memory: tracing stays off for
// good, as the attempt is never repeated.
#include <gtest/gtest.h>

#include "driver/trace/trace.h"
#include "platform/platform.h"
#include "trace_recorder.h"

using namespace orvan;
using namespace orvan::trace;
using orvan::tracetest::EnableBuffer;
using orvan::tracetest::TraceRecorder;

TEST(TraceRegistrationFailure, NoMemoryLeavesTracingOffForTheProcess) {
    TraceRecorder recorder;
    platform::FaultFailNth(platform::Fault::Heap, 1);
    Register();
    EXPECT_EQ(platform::FaultSeen(platform::Fault::Heap), 1u);
    platform::FaultReset();

    EXPECT_EQ(g_control.load(), nullptr);
    EXPECT_TRUE(recorder.Registrations().empty());

    // A controller's enable finds no provider to change.
    auto buffer = EnableBuffer(0xFFF, 255);
    std::uint32_t size = 48;
    EXPECT_EQ(ControlCallback(4, nullptr, &size, buffer.data()), 0u);
    EXPECT_EQ(size, 0u);
    Point(Component::Core, 20, Class::Error);
    Point(Component::Core, 10, Class::Info);
    Point(Component::Core, 17, Class::EntryExit);
    PointString(Component::Core, 11, Class::Info, "QELTWN ");

    Register();
    Unregister();
    EXPECT_EQ(g_control.load(), nullptr);
    EXPECT_TRUE(recorder.Registrations().empty());
    EXPECT_TRUE(recorder.Unregistrations().empty());
    Point(Component::Core, 20, Class::Error);
    EXPECT_TRUE(recorder.Events().empty());
}
