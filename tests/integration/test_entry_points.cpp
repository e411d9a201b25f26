// The driver's slots as a host engine sees them, through Load.
#include <cstring>
#include <vector>

#include "integration/support/driver_fixture.h"

using namespace orvan;
using orvan::testing::DriverTest;

namespace {

// Goes through memcpy because the offsets read from the byte buffers, such as 36, carry no
// alignment promise. The value comes out in the machine's own byte order.
std::uint32_t U32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class EntryPoints : public DriverTest {};

TEST_F(EntryPoints, LoadFillsTheLinkRecordAndUnloadClearsIt) {
    LoadDriver();
    // A reference, so the checks after UnloadDriver look at the same record that was filled by the
    // load.
    LinkRecord& link = host().link();
    EXPECT_EQ(link.ProcedureCount, 8);
    ASSERT_NE(link.Procedures, nullptr);
    ASSERT_NE(link.DriverArea, nullptr);
    const std::uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(link.DriverArea, zero, 16), 0);
    EXPECT_NE(link.Procedures->Load, nullptr);
    EXPECT_NE(link.Procedures->DriverSetInformation, nullptr);
    engine_->UnloadDriver();
    EXPECT_EQ(link.ProcedureCount, 0);
    EXPECT_EQ(link.Procedures, nullptr);
    EXPECT_EQ(link.DriverArea, nullptr);
}

TEST_F(EntryPoints, OpenAsksForTheLibraryTablesAndSetsTheChannelMask) {
    host::HostConfig config;
    config.channel = 3;
    config.largestPacket = 2048;
    LoadDriver(config);
    // Planted between load and open, so the zeros checked below can only come from the open.
    host().context().ModuleValue = 0xDEAD;
    host().context().Reserved = 0xBEEF;
    ASSERT_EQ(host().Open(), 0);
    // The test calls Open itself instead of OpenDriver, so it has to set the fixture's flag by
    // hand.
    opened_ = true;
    const std::vector<std::string> expected = {
        "QELMEM", "QELMODULE", "QELCLIB",       "QELMOUSE", "QELTMR",  "QELLOG",   "QELMEMINI", "QELKBD", "QELOS",
        "QELWND", "QELENG",    "VP.LIB.SUBLST", "QELFILE",  "QELPATH", "QELGRAPH", "QELSCA",    "QELMMA", "QELSRCC"};
    EXPECT_EQ(host().TablesAsked(), expected);
    // The mask is one bit at the channel's position: channel 3 gives 1 << 3 = 8. The open
    // parameters and the context must both carry it.
    EXPECT_EQ(host().openParams().ChannelMask, 8u);
    EXPECT_EQ(host().context().ChannelMask, 8u);
    EXPECT_EQ(host().context().ModuleValue, 0u);
    EXPECT_EQ(host().context().Reserved, 0u);
    // Packed records: copy the addresses out before comparing them.
    const HostObject* contextHost = host().context().Host;
    const HostObject* openHost = host().openParams().Host;
    EXPECT_EQ(contextHost, openHost);
    EXPECT_EQ(host().openSizeWord(), sizeof(OpenParams));
    EXPECT_TRUE(host().hookRegistered());
    const DriverContext* hookContext = host().hookSet().Context;
    EXPECT_EQ(hookContext, &host().context());
    EXPECT_EQ(host().hookSet().Channel, 3);

    std::uint8_t info[48];
    std::memset(info, 0xAA, sizeof info);
    // In and out: the caller passes the room it has and gets back the size. 48 is the smallest
    // length accepted.
    std::uint16_t length = 48;
    ASSERT_EQ(host().Info(info, &length), 0);
    EXPECT_EQ(U32(info + 36), 8u);
}

TEST_F(EntryPoints, OpenWithoutALibraryDirectoryAsksForNothing) {
    host::HostConfig config;
    // The open still has to succeed here; the missing directory only means that no table is
    // requested.
    config.noLibraryDirectory = true;
    OpenDriver(config);
    EXPECT_TRUE(host().TablesAsked().empty());
}

// One host refusal during the open: the host answers class cls with status, and the other fields
// are what must be visible afterwards. The mask is expected in the open parameters and in the
// context alike.
struct OpenFailure {
    const char* name;
    std::uint32_t cls;
    std::int32_t status;
    bool hookRegistered;
    std::uint32_t mask;
};

class OpenFailures : public DriverTest, public ::testing::WithParamInterface<OpenFailure> {};

// Channel 2 gives the mask 1 << 2 = 4. Each row fails with a nonzero status, which Open must hand
// back unchanged. What was done before the failing step is not rolled back, so a mask already
// written stays.
TEST_P(OpenFailures, EndWithTheHostStatusAndKeepTheMaskWritten) {
    const OpenFailure& f = GetParam();
    host::HostConfig config;
    config.channel = 2;
    config.classStatus[f.cls] = f.status;
    LoadDriver(config);
    EXPECT_EQ(host().Open(), f.status);
    EXPECT_EQ(host().hookRegistered(), f.hookRegistered);
    EXPECT_EQ(host().openParams().ChannelMask, f.mask);
    EXPECT_EQ(host().context().ChannelMask, f.mask);
}

// The rows pin the order of the open. A refusal of class 33 leaves no hook and a zero mask, so it
// comes before both; refusals of 10, 69 and 86 find the mask at 4 and the hook registered. In the
// hook_set row the flag is true although class 10 answers 7, so it does not prove that the host
// accepted the call.
INSTANTIATE_TEST_SUITE_P(, OpenFailures,
                         ::testing::Values(OpenFailure{"channel_query", 33, 5, false, 0},
                                           OpenFailure{"hook_set", 10, 7, true, 4},
                                           OpenFailure{"flags_set", 69, 9, true, 4},
                                           OpenFailure{"host_86", 86, 1043, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryPoints, OpenWithoutHostProceduresFailsWith1011) {
    host::HostConfig config;
    config.noProcedures = true;
    LoadDriver(config);
    EXPECT_EQ(host().Open(), HOST_STATUS_NO_PROCEDURES);
}

// A 32-bit mask has bits 0 to 31 only. Channel 40 must give 0, not a wrapped bit such as 1 << (40
// % 32) = 256, and shifting a 32-bit value by 40 is undefined in C++, so the range has to be
// tested before the shift.
TEST_F(EntryPoints, ChannelAbove31HasNoMaskBitButOpens) {
    host::HostConfig config;
    config.channel = 40;
    OpenDriver(config);
    EXPECT_EQ(host().openParams().ChannelMask, 0u);
    EXPECT_EQ(host().context().ChannelMask, 0u);
}

struct PacketLimit {
    std::uint32_t largest;
    std::int32_t status;
};

class PacketLimits : public DriverTest, public ::testing::WithParamInterface<PacketLimit> {};

TEST_P(PacketLimits, UnusableLargestPacketRefusesTheOpen) {
    host::HostConfig config;
    config.largestPacket = GetParam().largest;
    LoadDriver(config);
    std::int32_t status = host().Open();
    // Some rows expect a refusal, so the fixture is told of an open driver only when the status is
    // 0.
    opened_ = status == 0;
    EXPECT_EQ(status, GetParam().status);
}

// 43 and 44 bracket the smallest usable packet size. 70000 does not fit in 16 bits and must still
// be accepted.
INSTANTIATE_TEST_SUITE_P(, PacketLimits,
                         ::testing::Values(PacketLimit{0, HOST_STATUS_BAD_INFO_REQUEST},
                                           PacketLimit{3, HOST_STATUS_BAD_INFO_REQUEST},
                                           PacketLimit{43, HOST_STATUS_BAD_INFO_REQUEST}, PacketLimit{44, 0},
                                           PacketLimit{2048, 0}, PacketLimit{70000, 0}));

TEST_F(EntryPoints, InfoReportsTheModuleOrTheSizeItNeeds) {
    OpenDriver();
    std::uint8_t buf[64];
    // The fill value makes untouched bytes recognisable, both the gaps inside the record and the
    // space behind it.
    std::memset(buf, 0xAA, sizeof buf);
    // One byte short of the 48 needed: the call must fail, put the needed size in length and leave
    // the whole buffer alone.
    std::uint16_t length = 47, sizeWord = 0;
    EXPECT_EQ(host().Info(buf, &length, &sizeWord), HOST_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 48);
    EXPECT_EQ(sizeWord, sizeof(InfoRequest));
    for (std::uint8_t b : buf) ASSERT_EQ(b, 0xAA);

    length = 48;
    // Enough length does not make up for a null buffer; the answer is the same as for a short one.
    EXPECT_EQ(host().Info(nullptr, &length), HOST_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 48);

    length = 48;
    ASSERT_EQ(host().Info(buf, &length), 0);
    EXPECT_EQ(length, 48);
    EXPECT_EQ(buf[0], 48);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 0xAA);  // not the driver's byte
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(buf[5], 3);
    EXPECT_EQ(buf[18], 0xAA);
    // Nine bytes, 19 to 27: five letters and four zeros. The field is padded to its full width,
    // and byte 28 behind it stays untouched.
    EXPECT_EQ(std::memcmp(buf + 19, "ORVAN\0\0\0\0", 9), 0);
    EXPECT_EQ(buf[28], 0xAA);
    EXPECT_EQ(U32(buf + 36), host().context().ChannelMask);
    EXPECT_EQ(buf[40], 0);
    EXPECT_EQ(buf[41], 0);
    EXPECT_EQ(buf[42], 0xAA);
    // First byte past the reported 48, so a write beyond the record would show here.
    EXPECT_EQ(buf[48], 0xAA);
}

TEST_F(EntryPoints, QueryClass0) {
    OpenDriver();
    std::vector<std::uint8_t> buf(300, 0xAA);
    std::uint32_t returned = 0;
    // 292 is the smallest length accepted, so 291 fails and must not change a byte.
    EXPECT_EQ(host().Query(0, buf.data(), 291, &returned), HOST_STATUS_BUFFER_TOO_SMALL);
    for (std::uint8_t b : buf) ASSERT_EQ(b, 0xAA);
    EXPECT_EQ(host().Query(0, nullptr, 292, &returned), HOST_STATUS_BUFFER_TOO_SMALL);
    const std::uint32_t value = 0x01020304;
    // The buffer carries input too: its first four bytes are taken into the context's ModuleValue.
    // The answer then writes a single zero at byte 4 and leaves byte 5 alone, though returned says
    // 292.
    std::memcpy(buf.data(), &value, 4);
    ASSERT_EQ(host().Query(0, buf.data(), 292, &returned), 0);
    EXPECT_EQ(returned, 292u);
    EXPECT_EQ(host().context().ModuleValue, value);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(buf[5], 0xAA);
    // Answered before the other checks, whatever the size word says.
    EXPECT_EQ(host().Query(0, buf.data(), 292, &returned, 3), 0);
}

TEST_F(EntryPoints, QueryAndSetTheAccessLevel) {
    OpenDriver();
    // This value is not stored as given: the level read back is 0x800000.
    const std::uint32_t all = 0x7fffffff;
    ASSERT_EQ(host().Set(INFO_CLASS_ACCESS_DECISION, &all, 4), 0);
    std::uint32_t level = 0, returned = 0;
    ASSERT_EQ(host().Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, &returned), 0);
    EXPECT_EQ(level, 0x800000u);
    EXPECT_EQ(returned, 4u);

    const std::uint32_t grant = 0xFF000F;
    ASSERT_EQ(host().Set(INFO_CLASS_ACCESS_DECISION, &grant, 4), 0);
    // Two real elements, so all 8 bytes are readable and the refusal is about the length alone.
    const std::uint32_t eight[2] = {5, 5};
    EXPECT_EQ(host().Set(INFO_CLASS_ACCESS_DECISION, eight, 8), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_EQ(host().Set(INFO_CLASS_ACCESS_DECISION, nullptr, 4), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_EQ(host().Set(INFO_CLASS_ACCESS_DECISION, &all, 4, sizeof(QueryRequest)), HOST_STATUS_BAD_INFO_REQUEST);
    // A class the driver does not handle is answered with 0 but must have no effect. The query
    // that follows proves that for this call and for the three refusals before it, since the level
    // is still the one granted.
    EXPECT_EQ(host().Set(5, &all, 4), 0);
    ASSERT_EQ(host().Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, &returned), 0);
    EXPECT_EQ(level, grant);
}

TEST_F(EntryPoints, QueryRefusals) {
    OpenDriver();
    std::uint32_t buf[2] = {0xAAAAAAAA, 0xAAAAAAAA};
    // Preset to a value no outcome here produces, so the 0 after a refusal is known to have been
    // written.
    std::uint32_t returned = 7;
    EXPECT_EQ(host().Query(INFO_CLASS_ACCESS_LEVEL, buf, 2, &returned), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(buf[0], 0xAAAAAAAAu);
    returned = 7;
    EXPECT_EQ(host().Query(INFO_CLASS_ACCESS_LEVEL, nullptr, 4, &returned), HOST_STATUS_BAD_INFO_REQUEST);
    EXPECT_EQ(returned, 0u);
    returned = 7;
    // An unhandled class differs from a refusal: the status is 0, and neither returned nor the
    // buffer is written.
    EXPECT_EQ(host().Query(7, buf, 4, &returned), 0);
    EXPECT_EQ(returned, 0xFFFFFFFFu);  // left as the host set it
    EXPECT_EQ(buf[0], 0xAAAAAAAAu);
    EXPECT_EQ(host().Query(INFO_CLASS_ACCESS_LEVEL, buf, 4, &returned, sizeof(SetRequest)),
              HOST_STATUS_BAD_INFO_REQUEST);
    // Called straight through the procedure table, because here the request and the size pointer
    // themselves are null.
    EXPECT_EQ(host().link().Procedures->DriverQueryInformation(&host().context(), nullptr, nullptr),
              HOST_STATUS_BAD_INFO_REQUEST);
}

// The size word must hold the record's size after an unhandled class and after a refused length
// alike. The statuses are ignored here; QueryRefusals checks them.
TEST_F(EntryPoints, SizeWordsAreWrittenAsTheRecordsAre) {
    OpenDriver();
    QueryRequest q{};
    q.Class = 7;
    std::uint16_t size = sizeof(QueryRequest);
    host().link().Procedures->DriverQueryInformation(&host().context(), &q, &size);
    EXPECT_EQ(size, sizeof(QueryRequest));
    std::uint32_t level = 0;
    q.Class = INFO_CLASS_ACCESS_LEVEL;
    q.Buffer = &level;
    q.BufferLength = 2;
    host().link().Procedures->DriverQueryInformation(&host().context(), &q, &size);
    EXPECT_EQ(size, sizeof(QueryRequest));
}

TEST_F(EntryPoints, PollWithNothingQueuedAnswers21) {
    OpenDriver();
    EXPECT_EQ(host().Poll(), HOST_STATUS_NOTHING_QUEUED);
}

// The second open must succeed on the same loaded driver, and the poll shows that it starts with
// nothing queued.
TEST_F(EntryPoints, ReopenAfterCloseWorks) {
    OpenDriver();
    EXPECT_EQ(host().Close(), 0);
    EXPECT_EQ(host().Open(), 0);
    EXPECT_EQ(host().Poll(), HOST_STATUS_NOTHING_QUEUED);
}

}  // namespace
