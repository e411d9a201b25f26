// A host engine with the built driver loaded, for tests that go through Load.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "simulator/host_engine.h"

namespace orvan::testing {

class DriverTest : public ::testing::Test {
protected:
    // Loads the driver beside the test program; config as the test wants it.
    void LoadDriver(host::HostConfig config = {}) {
        engine_ = std::make_unique<host::HostEngine>(std::move(config));
        std::string error;
        ASSERT_TRUE(engine_->LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
    }
    void OpenDriver(host::HostConfig config = {}) {
        LoadDriver(std::move(config));
        ASSERT_EQ(engine_->Open(), 0);
        opened_ = true;
    }
    void TearDown() override {
        if (engine_ && opened_) engine_->Close();
        engine_.reset();
    }
    host::HostEngine& host() { return *engine_; }
    std::unique_ptr<host::HostEngine> engine_;
    bool opened_ = false;
};

}  // namespace orvan::testing
