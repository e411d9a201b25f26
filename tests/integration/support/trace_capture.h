// The driver's trace events as the host program's trace controller hands
// them over, kept until a test takes them.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "simulator/trace_controller.h"

namespace orvan::test {

class TraceCapture {
public:
    // Enabled before the driver opens, so that it is enabled as it registers.
    void Start(std::uint32_t flags, std::uint8_t level) {
        host::SetTraceSink([this](const host::CapturedEvent& e) {
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(e);
        });
        host::TraceEnable(flags, level);
    }
    void Stop() {
        host::SetTraceSink(nullptr);
        host::TraceDisable();
    }
    // Every event since the last call, in the order written.
    std::vector<host::CapturedEvent> Take() {
        std::vector<host::CapturedEvent> all;
        std::lock_guard<std::mutex> g(lock_);
        all.swap(events_);
        return all;
    }

private:
    std::mutex lock_;
    std::vector<host::CapturedEvent> events_;
};

}  // namespace orvan::test
