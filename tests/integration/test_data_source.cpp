// The data source's portable part on every target (and under the
// sanitizers): an application's TWAIN calls into DataSource, carried by the
// shared channel through the real driver and a real proxy with the virtual
// scanner; its reading side runs on a thread of its own, as the Remote
// Desktop channel's does. The page is checked against its regeneration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pages/page_generator.h"
#include "server/ds/data_source.h"
#include "support/proxy_fixture.h"
#include "simulator/host_engine.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace orvan::twain;

std::atomic<int> g_access{0};

// The host engine as the channel's transport: a thread polls the driver and
// hands each packet it writes to the channel's reader, writes from the
// application's thread go to the driver; one lock keeps the two apart, as a
// host calls its driver from one thread.
class HostChannel final : public ds::ChannelTransport, private host::PacketReceiver {
public:
    explicit HostChannel(host::HostEngine& h) : host_(h) {}
    ~HostChannel() { Close(); }
    bool Open(PacketSink packet, ClosedSink closed, std::string*) override {
        packet_ = std::move(packet);
        closed_ = std::move(closed);
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Close() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool WritePacket(const std::uint8_t* p, std::uint32_t n) override {
        std::lock_guard<std::mutex> g(lock_);
        host_.Deliver(p, static_cast<std::uint16_t>(n));
        return true;
    }

private:
    // The packets of a poll are handed to the reader with the lock let go,
    // as a channel's reader thread holds nothing of the writer's.
    void Run() {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> g(lock_);
                host_.ReceiveWith(this);
                host_.Poll();
                host_.ReceiveWith(nullptr);
                for (; g_access > 0; --g_access) host_.Decide(0xFF000F);
            }
            for (const auto& p : read_) packet_(p.data(), static_cast<std::uint32_t>(p.size()));
            read_.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Receive(const std::uint8_t* p, std::uint32_t n) override { read_.emplace_back(p, p + n); }

    host::HostEngine& host_;
    std::mutex lock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    PacketSink packet_;
    ClosedSink closed_;
    std::vector<std::vector<std::uint8_t>> read_;  // this poll's packets
};

// The session's ledger of Subchannels, the processes as numbers, each alive
// or ended.
struct TestLedgerBook {
    std::vector<std::pair<int, std::uint32_t>> held;  // process, Subchannel
    std::vector<bool> ended = std::vector<bool>(8, false);
};
class TestLedger final : public ds::SubchannelLedger {
public:
    TestLedger(TestLedgerBook& book, int process) : book_(book), process_(process) {}
    std::vector<std::uint32_t> TakeOrphans() override {
        std::vector<std::uint32_t> orphans;
        std::erase_if(book_.held, [&](const auto& h) {
            if (!book_.ended[h.first]) return false;
            orphans.push_back(h.second);
            return true;
        });
        return orphans;
    }
    void Hold(std::uint32_t sub) override { book_.held.emplace_back(process_, sub); }
    void LetGo(std::uint32_t sub) override {
        std::erase(book_.held, std::pair<int, std::uint32_t>(process_, sub));
    }

private:
    TestLedgerBook& book_;
    int process_;
};

// Handles as plain heap blocks, and events as a flag the "message loop" sees.
class TestSystem final : public ds::DsSystem, public HandleMemory {
public:
    TestSystem() = default;
    TestSystem(TestLedgerBook& book, int process) : ledger_(book, process) {}
    HandleMemory& Memory() override { return *this; }
    void PostEvent(std::uintptr_t) override { ++posted; }
    bool IsOwnEvent(const void* m) override { return m == &kOwn; }
    // The user's pick in the source's dialog: choose, else what it offers first.
    bool ChooseSource(const std::vector<TW_IDENTITY>& sources, std::uintptr_t, std::size_t* chosen) override {
        for (const TW_IDENTITY& s : sources) offered.emplace_back(s.ProductName);
        if (choose != SIZE_MAX) *chosen = choose;
        return true;
    }
    std::size_t choose = SIZE_MAX;
    std::vector<std::string> offered;
    ds::SubchannelLedger& Ledger() override { return ledger_; }
    TW_HANDLE Allocate(std::uint32_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void* Lock(TW_HANDLE h) override { return static_cast<std::vector<std::uint8_t>*>(h)->data(); }
    void Unlock(TW_HANDLE) override {}
    void Free(TW_HANDLE h) override { delete static_cast<std::vector<std::uint8_t>*>(h); }
    std::size_t Size(TW_HANDLE h) override { return static_cast<std::vector<std::uint8_t>*>(h)->size(); }

    static inline const int kOwn = 0;
    std::atomic<int> posted{0};

private:
    TestLedgerBook ownBook_;
    TestLedger ledger_{ownBook_, 0};
};

// Negotiates, scans one page by native transfer, compares it with the page
// made again, and closes the source.
void ScanAPageAndClose(ds::DataSource& source, TestSystem& system, TW_IDENTITY& app, TW_IDENTITY& id,
                       bool showUI = false, PageKind kind = PageKind::Pattern) {
    TW_HANDLE dib = nullptr;
    auto set = [&](TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
        TW_CAPABILITY c{cap, TWON_ONEVALUE, system.Allocate(sizeof(TW_ONEVALUE))};
        auto* one = static_cast<TW_ONEVALUE*>(system.Lock(c.hContainer));
        one->ItemType = type;
        one->Item = value;
        const TW_UINT16 rc = source.Entry(&app, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
        system.Free(c.hContainer);
        return rc;
    };
    ASSERT_EQ(set(ICAP_XRESOLUTION, TWTY_FIX32, 75), TWRC_SUCCESS);
    ASSERT_EQ(set(ICAP_YRESOLUTION, TWTY_FIX32, 75), TWRC_SUCCESS);
    ASSERT_EQ(set(CAP_PAGESEED, TWTY_UINT32, 99), TWRC_SUCCESS);
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(showUI), 0, nullptr};
    ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    // The message loop: the source's own event gives MSG_XFERREADY.
    TW_UINT16 told = MSG_NULL;
    for (int i = 0; i < 30000 && told == MSG_NULL; ++i) {
        if (system.posted == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        TW_EVENT e{const_cast<int*>(&TestSystem::kOwn), MSG_NULL};
        ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e), TWRC_DSEVENT);
        told = e.TWMessage;
    }
    ASSERT_EQ(told, MSG_XFERREADY);
    EXPECT_EQ(source.state(), ds::DS_XFER_READY);
    TW_IMAGEINFO info{};
    ASSERT_EQ(source.Entry(&app, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    ASSERT_EQ(source.Entry(&app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    GeneratedPage shape;
    shape.width = static_cast<std::uint32_t>(info.ImageWidth);
    shape.height = static_cast<std::uint32_t>(info.ImageLength);
    shape.bitsPerPixel = static_cast<std::uint16_t>(info.BitsPerPixel);
    shape.xDpi = shape.yDpi = 75;
    shape.seed = 99;
    shape.kind = kind;
    std::vector<std::uint8_t> expected(DibSize(shape));
    ASSERT_TRUE(GeneratePage(shape, expected.data(), expected.size()));
    ASSERT_EQ(system.Size(dib), expected.size());
    EXPECT_EQ(std::memcmp(system.Lock(dib), expected.data(), expected.size()), 0);
    system.Free(dib);
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 0);
    EXPECT_EQ(source.Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(source.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &id), TWRC_SUCCESS);
    EXPECT_EQ(source.state(), ds::DS_CLOSED);
}

// The client's side: the host engine with the real driver, opened; and the
// source's settings and the application, the same for every case.
class DataSource : public ::testing::Test {
protected:
    void SetUp() override {
        engine.onAccessRequest = [](host::HostEngine&, std::uint32_t) { ++g_access; };
        std::string error;
        ASSERT_TRUE(engine.LoadDriver(host::HostEngine::DefaultDriverPath(), &error)) << error;
        ASSERT_EQ(engine.Open(), 0);
        settings.requestTimeoutMs = settings.scanTimeoutMs = 60000;  // guards only
        app.Id = 1;
        app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    }
    void TearDown() override { engine.Close(); }

    host::HostEngine engine;
    ds::DsSettings settings;
    TW_IDENTITY app{};
};

TEST_F(DataSource, AnApplicationScansAPageThroughTheDriverWithTheChannelReadOnItsOwnThread) {
    TestSystem system;
    {
        HostChannel transport(engine);
        ds::SharedChannel channel(transport);
        ds::DataSource source(channel, system, settings);
        TW_IDENTITY id{};
        ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS);
        EXPECT_STREQ(id.ProductName, ds::DS_PRODUCT_NAME);
        TW_HANDLE dib = nullptr;
        EXPECT_EQ(source.Entry(&app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_FAILURE) << "state 4";
        ScanAPageAndClose(source, system, app, id);
    }
}

// An application killed with its source enabled closes nothing: the driver
// keeps its proxy, with the client's source open. A process that numbers
// its sources the same (its process id used again) clears what the ended
// one left, then opens the source and scans.
TEST_F(DataSource, WhatAnEndedApplicationLeftOpenIsClearedBeforeTheNextOneOpens) {
    TestLedgerBook book;
    constexpr std::uint32_t kFirst = 1000 * 128 + 1;  // the range of process id 1000
    {
        TestSystem killed(book, 1);
        HostChannel transport(engine);
        ds::SharedChannel channel(transport, kFirst, 128);
        ds::DataSource source(channel, killed, settings);
        TW_IDENTITY id{};
        ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS);
        TW_USERINTERFACE ui{0, 0, nullptr};
        ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
        ASSERT_EQ(book.held.size(), 1u);
        EXPECT_EQ(book.held[0].second, kFirst);
        // The process ends here: its channel goes, nothing is closed.
        transport.Close();
        book.ended[1] = true;
    }
    {
        TestSystem next(book, 2);
        HostChannel transport(engine);
        ds::SharedChannel channel(transport, kFirst, 128);
        ds::DataSource source(channel, next, settings);
        TW_IDENTITY id{};
        ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS);
        ASSERT_EQ(book.held.size(), 1u);
        EXPECT_EQ(book.held[0], std::make_pair(2, kFirst));
        ScanAPageAndClose(source, next, app, id);
        EXPECT_TRUE(book.held.empty());
    }
}

// With ShowUI the user may choose another of the client's sources: the
// second one is opened in the first one's place, gets what was set on the
// first (the seed and resolutions), and its page (a document page) arrives.
TEST_F(DataSource, WithShowUITheUserChoosesTheClientsSecondSourceAndScansFromIt) {
    const std::filesystem::path conf = std::filesystem::temp_directory_path() / "orvan-ds-two-sources.conf";
    std::ofstream(conf) << "sources = virtual\nvirtual.second = document\n";
    const char* before = std::getenv("ORVAN_PROXY_CONFIG");
    const std::string restore = before ? before : "";
    SetProcessEnv("ORVAN_PROXY_CONFIG", conf.string().c_str());
    TestSystem system;
    system.choose = 1;
    {
        HostChannel transport(engine);
        ds::SharedChannel channel(transport);
        ds::DataSource source(channel, system, settings);
        TW_IDENTITY id{};
        ASSERT_EQ(source.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS);
        ScanAPageAndClose(source, system, app, id, true, PageKind::Document);
    }
    SetProcessEnv("ORVAN_PROXY_CONFIG", before ? restore.c_str() : nullptr);
    EXPECT_EQ(system.offered, (std::vector<std::string>{"Orvan Virtual Scanner", "Orvan Virtual Scanner 2"}));
}

}  // namespace
}  // namespace orvan::test
