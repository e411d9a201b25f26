// A native page streamed while it was scanned (docs/proxy-twain-data.md,
// "Streamed native pages"), read as its page-data messages arrive: each
// checked against the stream so far, restored when compressed, its rows put
// in their places of the bottom-up DIB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::server {

// A streamed native page read as its page-data messages arrive, in order:
// each checked and restored, its bytes folded into the stream's CRC-32 and,
// when the page is kept, put in their place in the DIB.
class StreamedPage {
public:
    // keepDib: the page is put together; maxBytes: the largest DIB taken
    // (more is refused at the first piece, before any memory is had).
    explicit StreamedPage(bool keepDib, std::uint32_t maxBytes = 512u << 20) : keep_(keepDib), max_(maxBytes) {}
    // The next page-data message; false with *error when it does not follow
    // on, does not fit, or does not restore (InflateFailed).
    bool Add(const std::vector<std::uint8_t>& message, std::string* error);
    // The closing answer: false when the page is not whole; else *digestOk
    // tells whether the stream's digest matched.
    bool Finish(const std::vector<std::uint8_t>& answer, bool* digestOk, std::string* error);
    bool InflateFailed() const { return inflateFailed_; }
    std::uint64_t Bytes() const { return at_; }
    // The bottom-up DIB put together so far (keepDib only).
    const std::vector<std::uint8_t>& Dib() const { return dib_; }

private:
    void Place(const std::uint8_t* data, std::uint32_t n);

    bool keep_;
    std::uint32_t max_;
    bool inflateFailed_ = false;
    std::uint32_t pieces_ = 0;
    std::uint32_t head_ = 0, stride_ = 0, height_ = 0, size_ = 0;
    std::uint64_t at_ = 0;
    unsigned long crc_ = 0;  // the stream's CRC-32 so far
    std::vector<std::uint8_t> dib_, restored_;
};

// A streamed native page (its page-data messages in order, then its closing
// answer) as the answer of one piece would carry it, plain: in *plain, with
// *digestOk when the stream's digest matched. False with *error when a
// piece is missing, out of order or does not fit, and with *inflateFailed
// too when a compressed piece did not restore.
bool JoinStreamedPage(const std::vector<std::uint8_t>& answer, const std::vector<std::vector<std::uint8_t>>& pieces,
                      std::vector<std::uint8_t>* plain, bool* digestOk, bool* inflateFailed, std::string* error);

}  // namespace orvan::server
