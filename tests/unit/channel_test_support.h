// What the channel's unit tests share: the debug texts the driver passes, a
// stand-in for the host's VirtualWrite, and a fixture that starts and stops
// the channel around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/channel/outgoing_queue.h"
#include "driver/channel/reassembly.h"
#include "driver/core/driver_state.h"
#include "driver/core/host_calls.h"
#include "driver/sessions/registry.h"
#include "driver/trace/debug_text.h"
#include "platform/platform.h"
#include "support/channel_packets.h"

namespace orvan::test {

// Every debug text, formatted as the driver would print it. onText runs for
// each text as it is passed, on the driver's thread.
class DebugCapture {
public:
    DebugCapture() {
        Current() = this;
        SetDebugTextSink(&Sink);
    }
    ~DebugCapture() {
        SetDebugTextSink(nullptr);
        Current() = nullptr;
    }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock_);
        texts_.clear();
    }
    std::size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        std::size_t n = 0;
        for (const auto& t : texts_) n += t == text;
        return n;
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Texts that start with prefix, in order.
    std::vector<std::string> Starting(const std::string& prefix) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const auto& t : texts_)
            if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
        return out;
    }

    std::function<void(const std::string& text)> onText;

private:
    static DebugCapture*& Current() {
        static DebugCapture* current = nullptr;
        return current;
    }
    static void Sink(const char* format, bool hasValue, std::uint32_t value) {
        DebugCapture* self = Current();
        if (!self) return;
        std::string text;
        if (hasValue) {
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, format, value);
            text = buffer;
        } else {
            text = format;
        }
        {
            std::lock_guard<std::mutex> g(self->lock_);
            self->texts_.push_back(text);
        }
        if (self->onText) self->onText(text);
    }

    std::mutex lock_;
    std::vector<std::string> texts_;
};

struct WrittenPacket {
    Bytes bytes;
    std::uint32_t channel;
    std::uint32_t more;
};

// Plays the host's VirtualWrite: records what it takes and answers the
// scripted results, 0 once they run out.
class FakeHostWrite {
public:
    static std::vector<WrittenPacket> Take() {
        std::lock_guard<std::mutex> g(Lock());
        std::vector<WrittenPacket> out;
        out.swap(Written());
        return out;
    }
    static void Script(std::deque<std::int32_t> results) {
        std::lock_guard<std::mutex> g(Lock());
        Results() = std::move(results);
    }
    static std::int32_t ORVAN_CDECL Write(void*, std::uint32_t channel, const Segment* segments, std::uint32_t count,
                                          std::uint32_t more) {
        std::lock_guard<std::mutex> g(Lock());
        std::int32_t result = 0;
        if (!Results().empty()) {
            result = Results().front();
            Results().pop_front();
        }
        if (result != 0) return result;
        WrittenPacket p{{}, channel, more};
        for (std::uint32_t i = 0; i < count; ++i)
            p.bytes.insert(p.bytes.end(), segments[i].Data, segments[i].Data + segments[i].ByteCount);
        Written().push_back(std::move(p));
        return 0;
    }

private:
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<WrittenPacket>& Written() {
        static std::vector<WrittenPacket> w;
        return w;
    }
    static std::deque<std::int32_t>& Results() {
        static std::deque<std::int32_t> r;
        return r;
    }
};

// A started channel with a fresh driver state and a fake host.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::FaultReset();
        ResetDriverState();
        Driver().Host.VirtualWrite = &FakeHostWrite::Write;
        Driver().Host.Channel = 3;
        FakeHostWrite::Script({});
        FakeHostWrite::Take();
        InitProxyList();
        VdVcStart();
        texts.Clear();
    }
    void TearDown() override {
        texts.onText = nullptr;
        platform::FaultReset();
        PaComStop();
        VdVcStop();
        FakeHostWrite::Take();
    }

    // Every queued packet, oldest first.
    std::vector<Bytes> Drain() {
        std::vector<Bytes> out;
        while (SendQueueToServer().Result == SendResult::Sent)
            for (auto& w : FakeHostWrite::Take()) out.push_back(std::move(w.bytes));
        return out;
    }

    // A finished packet on the heap, as a producer hands it over.
    static std::uint8_t* HeapPacket(const Bytes& bytes) {
        auto* p = static_cast<std::uint8_t*>(platform::HeapAlloc(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), p);
        return p;
    }

    DebugCapture texts;
};

}  // namespace orvan::test
