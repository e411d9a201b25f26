// Image data of transfer answers compressed at the committed compression
// level: the record and pieces that the answers carry in place of the plain
// bytes (src/protocol/twain_data.h). Pieces are deflated in parallel; a page
// whose first piece does not shrink is left plain from there on, so data
// that does not compress costs one small piece of work.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvan::refproxy {

// zlib's deflate parameters for one compression level.
struct DeflateChoice {
    int level;       // zlib's 1..9
    int strategy;    // Z_DEFAULT_STRATEGY, Z_RLE, ...
    int windowBits;  // 8..15
    int memLevel;    // 1..9
};

// The level the proxy works at for a committed one: 0 none, 1..3 as
// committed, and 4 or more (a server that insisted on a level the driver
// does not offer) as 1.
std::uint16_t EffectiveLevel(std::uint16_t committed);
// The parameters of level 1..3.
DeflateChoice DeflateChoiceFor(std::uint16_t level);

// The first piece of a page: small, as it decides whether the page is
// worth compressing.
inline constexpr std::uint32_t PROBE_PIECE_BYTES = 64 * 1024;
// A piece shrinks when its stream is at most this share (in 1/16) of it.
inline constexpr std::uint32_t SHRINK_SIXTEENTHS = 15;

class DeflatePool;
class Deflater;

class PageEncoder {
public:
    PageEncoder();
    ~PageEncoder();
    PageEncoder(PageEncoder&&) noexcept;
    PageEncoder& operator=(PageEncoder&&) noexcept;

    // A new page, at the committed level of this moment.
    void BeginPage(std::uint16_t committedLevel);
    std::uint16_t Level() const { return level_; }
    // The record and pieces for size bytes of the page's image data, cut
    // into pieces of pieceBytes; false when the data goes plain (level 0, a
    // page that did not shrink, no memory).
    bool Encode(const std::uint8_t* data, std::uint32_t size, std::uint32_t pieceBytes, std::vector<std::uint8_t>* out);

private:
    std::uint16_t level_ = 0;
    bool probed_ = false;                // the page's first piece has been tried
    bool plain_ = false;                 // it did not shrink: the rest goes plain
    std::unique_ptr<DeflatePool> pool_;  // started at the first answer of several pieces
    std::unique_ptr<Deflater> deflater_;  // the calling thread's stream
    Deflater* Own();
};

// Flips a byte inside the first deflated piece of an encoded record (a test
// behaviour: a server side must notice); false when no piece is deflated.
bool CorruptEncoded(std::uint8_t* record, std::uint32_t size);

}  // namespace orvan::refproxy
