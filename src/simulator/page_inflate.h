// The server side's half of compressed page transfers: the image data of a
// transfer answer restored from its record and pieces, checked against the
// lengths the answer gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvan::host {

// record: the answer's bytes from its image data on (the record, then every
// piece, to the end of the answer); original: the bytes the answer says the
// image data holds (DibSize, BytesWritten). The restored bytes in *out, or
// false with *error saying what is wrong.
bool InflateTransferData(const std::uint8_t* record, std::size_t size, std::uint32_t original,
                         std::vector<std::uint8_t>* out, std::string* error);

}  // namespace orvan::host

namespace orvan::host {

// A compressed transfer answer (native or memory, by memory) as it would
// be had its image data travelled plain, its encoding marks cleared, in
// *plain with *restored; an answer that is not compressed is left alone
// (*restored false). False with *error when the compressed data is wrong.
bool RestoreTransferAnswer(const std::vector<std::uint8_t>& answer, bool memory, std::vector<std::uint8_t>* plain,
                           bool* restored, std::string* error);

}  // namespace orvan::host

namespace orvan::host {

// A streamed native page read as its page-data messages arrive, in order:
// each checked and restored, its bytes folded into the stream's CRC-32 and,
// when the page is kept, put in their place in the DIB.
class StreamedPage {
public:
    explicit StreamedPage(bool keepDib) : keep_(keepDib) {}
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

}  // namespace orvan::host
