// A host engine with the built driver loaded through Load and opened, for
// the channel's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/host_engine.h"
#include "support/channel_packets.h"

namespace orvan::test {

class ChannelHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host.LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
        ASSERT_EQ(host.Open(), HOST_STATUS_OK);
    }
    void TearDown() override {
        host.Close();
        host.UnloadDriver();
    }

    // Everything the next polls write, until the queue is empty.
    std::vector<host::WrittenPacket> PollAll() {
        std::vector<host::WrittenPacket> out;
        while (host.Poll() == HOST_STATUS_OK)
            for (auto& w : host.TakeWritten()) out.push_back(std::move(w));
        return out;
    }

    // True when the reassembler waits for the first packet of a request: only
    // then is a bind packet answered. (A bind in the middle of a request
    // gives the request up, so this ends any request under way.)
    bool ReassemblerIdle() {
        host.Deliver(BindPacket(BIND_REQUEST, {}));
        std::size_t responses = 0;
        for (const host::WrittenPacket& w : PollAll())
            if (w.bytes.size() == BIND_RESPONSE_SIZE && LoadU16(w.bytes.data() + 2) == BIND_RESPONSE) ++responses;
        return responses == 1;
    }

    host::HostEngine host;
};

}  // namespace orvan::test
