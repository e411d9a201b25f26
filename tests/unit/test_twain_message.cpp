// The driver's own messages to a proxy and the answers it builds from requests.
#include <gtest/gtest.h>

#include "support/channel_packets.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

TEST(TerminateMessage, IsFiftyFourBytesOfLengthAndType) {
    std::uint8_t m[PA_TERMINATE_SIZE];
    // The nonzero fill exposes any byte the builder fails to write, including those that must be
    // zero.
    std::fill(std::begin(m), std::end(m), 0xCC);
    BuildTerminateMessage(m);
    Bytes expected(54, 0);
    expected[0] = 54;
    expected[12] = PA_TERMINATE;
    EXPECT_EQ(Bytes(m, m + sizeof m), expected);
}

TEST(CapabilityMessage, CarriesTheThreeSetsBehindItsHead) {
    std::uint8_t m[PA_CAPABILITY_SIZE];
    std::fill(std::begin(m), std::end(m), 0xCC);
    BuildCapabilityMessage(m, BindCaps{}, BindCaps{}, BindCaps{});
    Bytes expected(44, 0);
    expected[0] = 44;
    expected[12] = PA_CAPABILITY;
    EXPECT_EQ(Bytes(m, m + sizeof m), expected) << "before any bind every set is zero";

    // Twelve different values reveal swapped sets or fields. Each set takes 8 bytes, a 4-byte
    // field, a 2-byte field and two single bytes, so three sets fill bytes 20 to 43.
    BuildCapabilityMessage(m, BindCaps{1, 2, 3, 4}, BindCaps{5, 6, 7, 8}, BindCaps{9, 10, 11, 12});
    EXPECT_EQ(Bytes(m + 4, m + 12), Bytes(8, 0));
    EXPECT_EQ(Bytes(m + 16, m + 20), Bytes(4, 0));
    EXPECT_EQ(Bytes(m + 20, m + 44),
              (Bytes{1, 0, 0, 0, 2, 0, 3, 4, 5, 0, 0, 0, 6, 0, 7, 8, 9, 0, 0, 0, 10, 0, 11, 12}));
}

TEST(RegisterMessage, SubchannelComesFromOffsetTwentyOrIsZero) {
    Bytes m = Payload(24, 9, 1, PA_REGISTER);
    // The head already carries 9, so a result of 7 can only come from offset 20.
    Put32(m, 20, 7);
    EXPECT_EQ(RegisterSubchannel(m.data(), 24), 7u) << "not the head's 9";
    // The field covers bytes 20 to 23. A length of 23 cuts off its last byte, and a partial field
    // counts as absent, giving 0.
    EXPECT_EQ(RegisterSubchannel(m.data(), 23), 0u);
    EXPECT_EQ(RegisterSubchannel(m.data(), 20), 0u);
}

TEST(Answers, OnlyTypeAndReturnCodeChange) {
    const Bytes request = Payload(60, 5, 6);
    // The answer is made in place, so it works on a copy and the request stays as the reference.
    Bytes answer = request;
    TurnRequestIntoAnswer(answer.data(), TWRC_CANCEL);
    EXPECT_EQ(PayloadMessageType(answer.data()), PA_RESPONSE);
    EXPECT_EQ(PayloadReturnCode(answer.data()), TWRC_CANCEL);
    for (std::size_t i = 0; i < request.size(); ++i) {
        // Only the four type bytes and the two return code bytes may differ from the request.
        if ((i >= OFF_MESSAGE_TYPE && i < OFF_MESSAGE_TYPE + 4) || i == OFF_RETURN_CODE || i == OFF_RETURN_CODE + 1)
            continue;
        EXPECT_EQ(answer[i], request[i]) << "byte " << i;
    }
}

}  // namespace
}  // namespace orvan::test
