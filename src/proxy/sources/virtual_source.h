// The virtual scanner: one device, "Orvan Virtual Scanner", whose pages are
// the generated test page (src/pages/), so that a receiver can make each
// page again and compare.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pages/page_generator.h"
#include "source.h"
#include "virtual_caps.h"

namespace orvan::refproxy {

inline constexpr auto& SOURCE_PRODUCT_NAME = twain::VIRTUAL_SCANNER_NAME;
// The second virtual scanner (virtual.second), for choosing among sources.
inline constexpr char SECOND_SOURCE_PRODUCT_NAME[] = "Orvan Virtual Scanner 2";

class VirtualSource : public Source {
public:
    // Page numbers run on across opens, so the back-end keeps them.
    VirtualSource(std::uint32_t defaultSeed, twain::PageKind kind, std::uint32_t* nextPage,
                  const VirtualResolutions& resolutions = {});

    std::vector<std::uint16_t> SupportedCaps() const override { return caps_.Supported(); }
    std::uint16_t Get(std::uint16_t cap, twain::Capability* out) override { return caps_.Describe(cap, out); }
    std::uint16_t Set(const twain::Capability& value, bool* rounded) override;
    std::uint16_t Reset(std::uint16_t cap) override { return caps_.Reset(cap); }
    std::int32_t DefaultTransferCount() const override { return 1; }
    bool FeederEnabled() const override { return false; }
    std::uint16_t GetFrame(Frame* out) override;
    std::uint16_t SetFrame(const Frame& frame, bool* rounded) override;
    std::uint16_t ResetFrame() override { return 0; }
    std::uint16_t StartPage(PageShape* shape, bool* noDocuments) override;
    ReadStatus Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) override;
    bool ReadsOnAnyThread() const override { return true; }
    void EndPage(bool abandoned) override;
    void EndBatch() override {}

    // The page that a transfer would deliver now.
    twain::GeneratedPage CurrentPage() const;

private:
    VirtualCaps caps_;
    twain::PageKind kind_;
    std::uint32_t* nextPage_;
    // The started page, made a row at a time as the stream reaches it.
    std::unique_ptr<twain::PageRows> rows_;
    std::vector<std::uint8_t> rowBytes_;  // row made_, as the DIB stores it
    std::uint32_t made_ = UINT32_MAX;
    std::uint32_t row_ = 0, column_ = 0;  // where the stream stands
};

class VirtualBackend : public Backend {
public:
    explicit VirtualBackend(std::uint32_t defaultSeed, twain::PageKind kind = twain::PageKind::Pattern,
                            const VirtualResolutions& resolutions = {})
        : seed_(defaultSeed), kind_(kind), resolutions_(resolutions) {}
    // A second device, whose pages show kind.
    void AddSecond(twain::PageKind kind) {
        second_ = true;
        secondKind_ = kind;
    }
    const char* Name() const override { return "virtual"; }
    std::vector<SourceIdentity> Devices() override;
    std::unique_ptr<Source> Open(const std::string& productName, std::uint16_t* cc) override;

private:
    std::uint32_t seed_;
    twain::PageKind kind_;
    VirtualResolutions resolutions_;
    bool second_ = false;
    twain::PageKind secondKind_ = twain::PageKind::Document;
    std::uint32_t nextPage_ = 1;
};

}  // namespace orvan::refproxy
