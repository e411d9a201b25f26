// Where the benchmarks' hosts put what they receive: each packet's piece
// copied behind the one before, as a host joins a message. The driver's
// rows and their ideals hand their packets to the same sink.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::bench {

class Sink {
public:
    // Touched at once, so that its pages are resident before any run.
    explicit Sink(std::uint32_t capacity);
    void Reset();
    // One channel packet: the 26-byte packet header, then its piece.
    void Take(const std::uint8_t* packet, std::uint32_t length);

    // Set by the last packet of a message.
    bool done() const { return done_; }
    std::uint32_t seq() const { return seq_; }
    std::uint64_t doneMicros() const { return doneMicros_; }
    std::uint64_t packets() const { return packets_; }
    // The bytes of the message so far.
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint32_t size() const { return filled_; }
    // The clock the writer left in a whole message's last 8 bytes.
    std::uint64_t Stamp() const;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t filled_ = 0;
    std::uint32_t seq_ = 0;
    bool done_ = false;
    std::uint64_t doneMicros_ = 0;
    std::uint64_t packets_ = 0;
};

// The 26-byte header of piece index (1-based) of count, as the driver
// writes it, for the ideals' packets.
void WritePacketHeader(std::uint8_t* packet, std::uint32_t seq, std::uint32_t count, std::uint32_t index,
                       std::uint32_t total, std::uint16_t piece);
inline constexpr std::uint32_t PACKET_HEADER = 26;

}  // namespace orvan::bench
