// A test source with no capabilities, one page a batch, no feeder and any
// frame: the tests derive from it and script only the page.
#pragma once

#include <cstdint>
#include <vector>

#include "proxy/sources/source.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {

class CaplessSource : public Source {
public:
    std::vector<std::uint16_t> SupportedCaps() const override { return {}; }
    std::uint16_t Get(std::uint16_t, twain::Capability*) override { return twain::TWCC_CAPUNSUPPORTED; }
    std::uint16_t Set(const twain::Capability&, bool*) override { return twain::TWCC_CAPUNSUPPORTED; }
    std::uint16_t Reset(std::uint16_t) override { return twain::TWCC_CAPUNSUPPORTED; }
    std::int32_t DefaultTransferCount() const override { return 1; }
    bool FeederEnabled() const override { return false; }
    std::uint16_t GetFrame(Frame*) override { return twain::TWCC_SUCCESS; }
    std::uint16_t SetFrame(const Frame&, bool*) override { return twain::TWCC_SUCCESS; }
    std::uint16_t ResetFrame() override { return twain::TWCC_SUCCESS; }
};

}  // namespace orvan::refproxy
