// What an open device keeps between calls. Worker thread only, but for
// the read-ahead, which has a lock of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "page_reader.h"
#include "sane_api.h"
#include "sane_layer.h"
#include "worker.h"

namespace orvan::refproxy::sane {

// The rows of the page under way that the worker has read ahead of
// Device::Read, at most about kAheadBytes: the worker reads on while the
// caller converts and sends, and a Read takes what has come in one hand-over
// instead of a round trip to the worker for every sane_read.
struct ReadAhead {
    static constexpr std::size_t kAheadBytes = 4u << 20;
    static constexpr std::size_t kPumpChunk = 256u << 10;  // what one step of the worker asks of the page

    std::mutex lock;
    std::condition_variable arrived;  // rows came, or the page ended
    std::vector<std::uint8_t> rows;   // whole rows; the first `taken` bytes handed out
    std::size_t taken = 0;
    std::size_t rowBytes = 0;
    // Good while the page goes on; Eof, or why it failed, once the worker
    // has read its end; Inval while no page is under way.
    Status end = Status::Inval;
    // From the page's start until its end has been handed out (or the
    // read-ahead ended): the page is under way, whatever the worker has read.
    bool underWay = false;
    // A new page, a cancel or a close: steps of an older generation stop
    // without touching the device.
    std::uint64_t generation = 0;
    bool pumping = false;                // a step of this generation is queued or running
    std::shared_ptr<Worker::Task> step;  // that step
    std::uint64_t lastStepMicros = 0;    // when a step last came back (or was posted)
    std::uint64_t stepsBack = 0;         // steps that came back

    std::size_t Held() const { return rows.size() - taken; }
};

struct Device::State {
    const SaneApi* api = nullptr;
    SANE_Handle handle = nullptr;
    Limits limits;
    std::vector<OptionInfo> options;  // as last read from the device
    PageReader page;
    ReadAhead ahead;
    std::vector<std::uint8_t> stepBuffer;  // one step's rows (worker thread only)

    // Re-reads every descriptor.
    void LoadOptions();
    const OptionInfo* Find(std::string_view name) const;
    Status GetValue(const OptionInfo& option, OptionValue* value);
    Status SetValue(const OptionInfo& option, const OptionValue& value, SetResult* result);
    Status SetAuto(const OptionInfo& option, SetResult* result);
    // After a set: the device's flags, descriptors re-read when it asks, and
    // the value read back. Takes the name by value: a reload replaces the
    // descriptor it came from.
    Status AfterSet(std::string name, SANE_Int info, SetResult* result);
};

// A setting's text as a value of the option's type; false when it does not
// parse.
bool ParseOptionText(const OptionInfo& option, std::string_view text, OptionValue* value);

}  // namespace orvan::refproxy::sane
