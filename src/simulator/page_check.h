// The check of one received page, and its file: everything about a page
// that can run away from the polling thread, given what the session knew
// when the page arrived.
#pragma once

#include <cstdint>
#include <string>

#include "scan_session.h"
#include "twain_requests.h"

namespace orvan::host {

struct ReceivedPage {
    // A native transfer's whole answer (the DIB inside it), or a memory
    // transfer's strip answers, as they came (compressed or not).
    Bytes answer;
    bool native = true;
    std::vector<Bytes> stripAnswers;
    // A streamed native page's page-data messages, before its answer.
    std::vector<Bytes> pageData;
    // Checked by its digest as it arrived, and not kept.
    bool checkedOnArrival = false, arrivalDigestOk = false;
    std::uint64_t arrivalBytes = 0;
    std::string arrivalFailure;
    std::uint32_t subchannel = 0, number = 0, seed = 0;
    // The page as DAT_IMAGEINFO described it.
    std::uint32_t width = 0, height = 0, bitsPerPixel = 0, xDpi = 0, yDpi = 0;
    std::string source;
    ScanOptions options;
    // Its transfer's first request, its first packet, its last packet.
    std::uint64_t startedAt = 0, streamedFrom = 0, endedAt = 0;
};

// Checks the page as options.check says and writes its file when asked.
// note: what the user should hear besides (empty when nothing).
PageResult CheckReceivedPage(const ReceivedPage& page, std::string* note);

}  // namespace orvan::host
