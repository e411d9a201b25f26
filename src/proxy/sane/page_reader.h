// One page from sane_start to its end: frames read in pieces, 16-bit
// samples put in little-endian order, three-pass frames interleaved to RGB,
// handed out in whole rows; sizes checked against the layer's limits and a
// device that stops delivering told apart from one that is slow. Worker
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sane_api.h"
#include "sane_layer.h"

namespace orvan::refproxy::sane {

class PageReader {
public:
    // sane_start and the first frame's parameters.
    Status Start(const SaneApi& api, SANE_Handle handle, const Limits& limits, ImageParameters* params);
    // Good with *got == 0 when a slice of time passed without a whole row:
    // the caller asks again (so that no single call outlasts the bound
    // that tells a stalled device).
    Status Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
    void Reset();
    bool Active() const { return active_; }
    int LinesDelivered() const { return linesOut_; }

    // Output parameters for a frame's SANE parameters: Unsupported when the
    // layer cannot deliver such a frame, TooLarge when a row is over the
    // limit or its pixels do not fit the bytes the device gives. Sizes are
    // worked out in 64 bits: a device's numbers may come from the network.
    static Status Describe(const SANE_Parameters& p, const Limits& limits, ImageParameters* out);

private:
    Status ReadFrameData();  // one sane_read into pending_
    void TakeRows();         // converts whole device rows from pending_ into ready_
    Status GatherThreePass(bool* complete);
    Status NextPlane();
    void Interleave();
    bool RowLimitReached() const;
    bool SliceOver() const;
    Status CheckPageSize(std::uint64_t bytes) const;

    const SaneApi* api_ = nullptr;
    SANE_Handle handle_ = nullptr;
    Limits limits_;
    bool active_ = false;
    bool eof_ = false;
    SANE_Parameters frame_{};
    SANE_Parameters first_{};  // three-pass: the first frame, the shape of all
    ImageParameters out_{};
    std::vector<std::uint8_t> pending_;  // device bytes short of a whole row
    std::vector<std::uint8_t> ready_;    // output rows not yet handed out
    std::size_t readyOffset_ = 0;
    std::vector<std::uint8_t> planes_[3];
    bool seen_[3] = {false, false, false};
    int framesRead_ = 0;
    bool gathered_ = false;
    std::int64_t linesTaken_ = 0;     // rows converted from the current frame
    int linesOut_ = 0;                // rows handed out
    std::uint64_t lastProgress_ = 0;  // when sane_read last gave bytes (µs)
    std::uint64_t sliceStart_ = 0;    // when this Read began (µs)
};

}  // namespace orvan::refproxy::sane
