// One page from sane_start to its end: frames read in pieces, 16-bit
// samples cut to 8, three-pass frames interleaved to RGB, handed out in
// whole rows. Worker thread only.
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
    Status Start(const SaneApi& api, SANE_Handle handle, ImageParameters* params);
    Status Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
    void Reset();
    bool Active() const { return active_; }
    int LinesDelivered() const { return linesOut_; }

    // Output parameters for a frame's SANE parameters; false when the
    // layer cannot deliver such a frame.
    static bool Describe(const SANE_Parameters& p, ImageParameters* out);

private:
    Status ReadFrameData();  // one sane_read into pending_
    void TakeRows();         // converts whole device rows from pending_ into ready_
    Status GatherThreePass();
    bool RowLimitReached() const;

    const SaneApi* api_ = nullptr;
    SANE_Handle handle_ = nullptr;
    bool active_ = false;
    bool eof_ = false;
    SANE_Parameters frame_{};
    ImageParameters out_{};
    std::vector<std::uint8_t> pending_;  // device bytes short of a whole row
    std::vector<std::uint8_t> ready_;    // output rows not yet handed out
    std::size_t readyOffset_ = 0;
    int linesTaken_ = 0;  // rows converted from the current frame
    int linesOut_ = 0;    // rows handed out
};

}  // namespace orvan::refproxy::sane
