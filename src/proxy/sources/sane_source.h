// The SANE back-end: devices of libsane (through the SANE layer, which
// makes every libsane call on one thread) as TWAIN sources. TWAIN's
// capabilities map to SANE's well-known options: pixel type to "mode" (and
// "depth" for black and white), resolutions to "resolution" or
// "x-resolution"/"y-resolution", the frame to "tl-x".."br-y" (mm), the
// feeder to "source".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxy/sane/sane_layer.h"
#include "source.h"

namespace orvan::refproxy {

using SaneOptionSettings = std::vector<std::pair<std::string, std::string>>;

class SaneBackend : public Backend {
public:
    // options: sane.option.<name> = <value> settings, set on every device
    // that opens, in their order.
    explicit SaneBackend(SaneOptionSettings options, const sane::Limits& limits = {});
    ~SaneBackend() override;
    const char* Name() const override { return "sane"; }
    std::vector<SourceIdentity> Devices() override;
    std::unique_ptr<Source> Open(const std::string& productName, std::uint16_t* cc) override;
    // sane_exit, bounded in time. False when libsane did not end in time: a
    // backend thread may hold the loader's lock, so the process must end
    // without exit().
    bool Shutdown() override;
    // A libsane call never came back: the process ends once the request
    // under way is answered.
    bool Wedged() const override { return layer_ && layer_->Wedged(); }

private:
    sane::Layer* Started();

    SaneOptionSettings options_;
    sane::Limits limits_;
    std::unique_ptr<sane::Layer> layer_;
    bool shutDown_ = false, clean_ = true;
};

class SaneSource : public Source {
public:
    SaneSource(std::unique_ptr<sane::Device> device, SaneOptionSettings settings);

    std::vector<std::uint16_t> SupportedCaps() const override;
    std::uint16_t Get(std::uint16_t cap, twain::Capability* out) override;
    std::uint16_t Set(const twain::Capability& value, bool* rounded) override;
    std::uint16_t Reset(std::uint16_t cap) override;
    std::int32_t DefaultTransferCount() const override { return -1; }
    bool FeederEnabled() const override;
    std::uint16_t GetFrame(Frame* out) override;
    std::uint16_t SetFrame(const Frame& frame, bool* rounded) override;
    std::uint16_t ResetFrame() override;
    std::uint16_t StartPage(PageShape* shape, bool* noDocuments) override;
    ReadStatus Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) override;
    // Every libsane call runs on the layer's worker thread whoever asks, and
    // a Read is bounded there as anywhere (the stall and cancel bounds).
    bool ReadsOnAnyThread() const override { return true; }
    void EndPage(bool abandoned) override;
    void EndBatch() override;

    // The settings' options, each after the options it depends on (an
    // option that is inactive is tried again after the others), except
    // those a negotiation has set since. Done at open and after every set
    // that reloads the device's options.
    void ApplySettings(bool atOpen);
    // What the device was set to when it opened (after the settings): what
    // MSG_RESET goes back to.
    void TakeDefaults();

private:
    struct Defaults {
        std::string mode, source;
        double depth = 0, xDpi = 0, yDpi = 0;
        sane::Device::Area area;
        bool haveMode = false, haveSource = false, haveDepth = false;
    };
    std::uint16_t PixelTypeNow();
    std::vector<std::uint16_t> PixelTypes();
    std::uint16_t SetPixelType(std::uint16_t type, bool* rounded);
    // Bits a pixel for a pixel type: 1; 8 or 16 for gray; 24 or 48 for RGB,
    // 16 a sample only where the device's depth offers it.
    std::vector<std::uint16_t> BitDepths(std::uint16_t type);
    std::uint16_t BitDepthNow();
    std::uint16_t SetBitDepth(std::uint16_t bits, bool* rounded);
    // A set that negotiation makes: logged when it overrides a setting or
    // the device refuses it; the settings go back on after a reload.
    sane::Status SetForCap(const char* cap, const char* option, const sane::OptionValue& value);
    void NoteNegotiated(const char* cap, const char* option, const std::string& value);
    void NoteArea(const char* cap, const sane::Device::Area& got);
    void ReportReadFailure(sane::Status s);
    std::uint16_t DescribeResolution(std::uint16_t cap, twain::Capability* out);
    std::uint16_t SetResolution(std::uint16_t cap, std::int32_t fix, bool* rounded);
    std::string FeederSource();
    std::string FlatbedSource();
    // The bed in mm, from the ranges of br-x and br-y.
    bool BedSize(double* widthMm, double* heightMm);

    std::unique_ptr<sane::Device> device_;
    SaneOptionSettings settings_;
    std::vector<std::string> negotiated_;  // options a negotiation set since open
    std::vector<std::string> inactive_;    // settings not taken at the last application
    bool applying_ = false;
    Defaults defaults_;
    sane::ImageParameters params_;
    bool lineArt_ = false;
    bool wide_ = false;  // 16 bits a sample
    std::uint64_t rowsOut_ = 0;
    std::vector<std::uint8_t> carry_;  // rows read beyond what the last Read took
    std::size_t carryAt_ = 0;
    bool ended_ = false;
    bool scanning_ = false;
};

}  // namespace orvan::refproxy
