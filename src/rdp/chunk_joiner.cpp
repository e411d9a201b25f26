/*
 * Gathers the chunks of a channel message in one buffer until its announced length is reached. Add
 * checks each chunk against the total taken from the first and hands failures to Drop, which
 * empties the joiner. After Complete, the message stays in the buffer until Take moves it out or
 * the next first chunk clears it.
 */
#include "chunk_joiner.h"

#include <utility>

#include "channel_api.h"

namespace orvan::rdp {

ChunkJoiner::Result ChunkJoiner::Drop(std::string* why, const std::string& reason) {
    *why = reason;
    joining_ = false;
    total_ = 0;
    message_.clear();
    return Result::Dropped;
}

ChunkJoiner::Result ChunkJoiner::Add(const std::uint8_t* data, std::uint32_t length, std::uint32_t total,
                                     std::uint32_t flags, std::string* why) {
    why->clear();
    if (flags & CHANNEL_FLAG_FIRST) {
        const bool lost = joining_;
        joining_ = false;
        message_.clear();
        // Refused before reserve, so that an announced length beyond the limit never causes an
        // allocation.
        if (total == 0 || total > largest_)
            return Drop(why, "a message of " + std::to_string(total) + " bytes (largest taken " +
                                 std::to_string(largest_) + ")");
        if (lost) *why = "a message began before the one before it ended; that one is lost";
        joining_ = true;
        total_ = total;
        message_.reserve(total);
    } else if (!joining_) {
        return Drop(why, "a chunk without the first of its message");
    }
    if (total != total_) return Drop(why, "a chunk announces " + std::to_string(total) + " bytes, its message " +
                                              std::to_string(total_));
    // The room left can't wrap below zero, because this check has held for the chunks before: with
    // 3200 of 4000 bytes joined, 800 more pass and 801 do not.
    if (length > total_ - message_.size() || (length && !data))
        return Drop(why, "a chunk of " + std::to_string(length) + " bytes overruns its message of " +
                             std::to_string(total_));
    message_.insert(message_.end(), data, data + length);
    if (!(flags & CHANNEL_FLAG_LAST)) return Result::Partial;
    // Too long was excluded above, so this catches a message that ended short.
    if (message_.size() != total_)
        return Drop(why, "the last chunk leaves a message of " + std::to_string(total_) + " bytes at " +
                             std::to_string(message_.size()));
    joining_ = false;
    return Result::Complete;
}

// The swap hands over the storage without copying and leaves the joiner empty.
std::vector<std::uint8_t> ChunkJoiner::Take() {
    std::vector<std::uint8_t> out;
    out.swap(message_);
    total_ = 0;
    return out;
}

}  // namespace orvan::rdp
