// The streaming rows' ideal loop, and the check and speed of what arrived.
#include <cstring>

#include "child.h"
#include "os.h"
#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "stream.h"

namespace orvan::bench {

using twain::PadByte;

// Completeness is tested first, so the byte loop reads only inside a full message. PayloadLength
// reads the length the message itself declares, which must agree with the count the sink joined.
bool StreamArrived(const Sink& sink, std::string* error) {
    if (!sink.done() || sink.size() != STREAM_MESSAGE || PayloadLength(sink.data()) != STREAM_MESSAGE) {
        *error = "the answer came incomplete (" + std::to_string(sink.size()) + " bytes)";
        return false;
    }
    // One byte in 4093 is compared, about 16,400 of the 64 MiB. The step is 3 short of 4096, so
    // the offset within a 4 KiB block shifts with each sample. The last 8 bytes hold the writer's
    // stamp, not padding, and must stay out.
    for (std::uint32_t i = 4096; i < STREAM_MESSAGE - 8; i += 4093) {
        if (sink.data()[i] != PadByte(i)) {
            *error = "the answer's byte " + std::to_string(i) + " is wrong";
            return false;
        }
    }
    return true;
}

double StreamMbps(const Sink& sink) {
    const std::uint64_t from = sink.Stamp(), to = sink.doneMicros();
    // Bytes per microsecond equal MB/s: 67,108,864 bytes in 67,109 us give about 1000. The
    // comparison also keeps the unsigned difference from wrapping when no stamp was read.
    return to > from ? static_cast<double>(STREAM_MESSAGE) / static_cast<double>(to - from) : 0;
}

// The plain loop: 1 MiB reads, each packet a heap block of its own handed to
// the sink and freed, as the driver's are.
bool IdealStream(std::uint32_t packetSize, Sink& sink, std::vector<std::uint8_t>& buffer, StreamRun* run,
                 std::string* error) {
    Child child;
    if (!child.Start("stream:" + std::to_string(STREAM_MESSAGE))) {
        *error = "the child did not start";
        return false;
    }
    // packetSize must exceed the header. At 2044 a packet carries 2018 bytes, and rounding up
    // gives 33,256 packets, the last with 274 bytes.
    const std::uint32_t perPacket = packetSize - PACKET_HEADER;
    const std::uint32_t count = (STREAM_MESSAGE + perPacket - 1) / perPacket;
    sink.Reset();
    const std::uint64_t c0 = ThisThreadCpuNanos();
    std::uint8_t* packet = nullptr;
    std::uint32_t received = 0, index = 1, piece = 0, fill = 0;
    while (received < STREAM_MESSAGE) {
        const std::uint32_t want = STREAM_MESSAGE - received < STREAM_READ ? STREAM_MESSAGE - received : STREAM_READ;
        const std::int64_t n = RawRead(child.output(), buffer.data(), want);
        if (n <= 0) {
            *error = "the child's stream broke";
            return false;
        }
        received += static_cast<std::uint32_t>(n);
        // A read can end inside a packet, so packet, piece and fill outlive it. After a full 1 MiB
        // read at 2018 bytes a piece, 519 packets are complete and the 520th holds 1234 bytes; the
        // next read supplies its other 784.
        for (std::uint32_t off = 0; off < n;) {
            if (!packet) {
                const std::uint32_t left = STREAM_MESSAGE - (index - 1) * perPacket;
                piece = left < perPacket ? left : perPacket;
                packet = static_cast<std::uint8_t*>(platform::HeapAlloc(PACKET_HEADER + piece));
                if (!packet) {
                    *error = "out of memory";
                    return false;
                }
                WritePacketHeader(packet, 1, count, index, STREAM_MESSAGE, static_cast<std::uint16_t>(piece));
                fill = 0;
            }
            const std::uint32_t take = piece - fill < n - off ? piece - fill : static_cast<std::uint32_t>(n) - off;
            std::memcpy(packet + PACKET_HEADER + fill, buffer.data() + off, take);
            fill += take;
            off += take;
            if (fill == piece) {
                // Take copies the piece, so the block can be freed at once. The null pointer makes
                // the next pass allocate and number a new packet.
                sink.Take(packet, PACKET_HEADER + piece);
                platform::HeapFree(packet);
                packet = nullptr;
                ++index;
            }
        }
    }
    // Taken before the check below, so that verifying the bytes does not count as the loop's CPU
    // time.
    run->cpuNanos = static_cast<double>(ThisThreadCpuNanos() - c0);
    run->mbps = StreamMbps(sink);
    return StreamArrived(sink, error);
}

}  // namespace orvan::bench
