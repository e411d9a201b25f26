// DriverClose unregisters the provider for the rest of the process: its own
// event is the last, and a later DriverOpen stays silent (the provider
// registers once per process, so this is a program of its own).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "driver/trace/core_points.h"
#include "simulator/host_engine.h"
#include "simulator/trace_controller.h"
#include "integration/support/trace_routing.h"

using namespace orvan;
using namespace orvan::host;
namespace tc = orvan::trace_core;
using orvan::test::RouteDriverTracing;

namespace {
std::mutex g_lock;
std::vector<std::uint16_t> g_numbers;

std::vector<std::uint16_t> TakeNumbers() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<std::uint16_t> out;
    out.swap(g_numbers);
    return out;
}
}  // namespace

TEST(TraceClose, CloseUnregistersTheProviderForTheProcess) {
    SetTraceSink([](const CapturedEvent& e) {
        std::lock_guard<std::mutex> g(g_lock);
        g_numbers.push_back(e.Number());
    });
    ASSERT_EQ(TraceEnable(0xFFF, 255), 0u);
    {
        HostEngine host;
        std::string error;
        ASSERT_TRUE(host.LoadDriver(HostEngine::DefaultDriverPath(), &error)) << error;
        ASSERT_TRUE(RouteDriverTracing(&error)) << error;
        ASSERT_EQ(host.Open(), 0);
        ASSERT_TRUE(TraceProviderRegistered());
        EXPECT_EQ(TakeNumbers().size(), 5u);

        EXPECT_EQ(host.Close(), 0);
        EXPECT_EQ(TakeNumbers(), std::vector<std::uint16_t>{tc::CLOSE_ENTRY});
        EXPECT_FALSE(TraceProviderRegistered());
        EXPECT_EQ(TraceSendRequest(4), 0xFFFFFFFFu) << "no provider to call";

        std::uint8_t info[48] = {};
        std::uint16_t length = sizeof info;
        EXPECT_EQ(host.Info(info, &length), 0);
        EXPECT_EQ(TraceEnable(0xFFF, 255), 0u);
        EXPECT_EQ(host.Info(info, &length), 0);

        // Open again: the once-flag keeps the provider unregistered.
        EXPECT_EQ(host.Open(), 0);
        EXPECT_EQ(host.Info(info, &length), 0);
        EXPECT_EQ(host.Close(), 0);
        EXPECT_TRUE(TakeNumbers().empty());
        EXPECT_EQ(TraceRegistrationCount(), 1u);
        EXPECT_FALSE(TraceProviderRegistered());
    }
    SetTraceSink(nullptr);
    TraceDisable();
}
