// Server requests through the proxy's session in process, with the virtual
// scanner as back-end (proxy_request_session.h has the session and its
// checks). The scanner offers resolutions of 2 to 16 dpi here, so that a
// page is a few kilobytes and an input runs in well under a millisecond;
// everything else is the scanner as shipped. Every native page that reads
// back is compared with the page the generator makes for its seed and
// number.
#include <cstddef>
#include <cstdint>

#include "fuzz/proxy_request_session.h"
#include "pages/page_generator.h"
#include "proxy/sources/virtual_source.h"

using namespace orvan;
using namespace orvan::fuzz;

namespace {

bool SameAsGenerated(const std::uint8_t* answer, const std::vector<std::uint8_t>& dib) {
    GeneratedPage shape;
    shape.width = LoadU32(dib.data() + BIH_WIDTH);
    shape.height = LoadU32(dib.data() + BIH_HEIGHT);
    shape.bitsPerPixel = LoadU16(dib.data() + BIH_BITCOUNT);
    shape.page = LoadU32(answer + OFF_XFER_PAGE);
    shape.seed = LoadU32(answer + OFF_XFER_SEED);
    std::vector<std::uint8_t> made(DibSize(shape));
    if (made.empty() || !GeneratePage(shape, made.data(), made.size()) || made.size() != dib.size()) return false;
    // The resolution's pixels a metre are rounded in the head; the rest is
    // the page's own.
    return std::memcmp(made.data(), dib.data(), BIH_XPELS) == 0 &&
           std::memcmp(made.data() + BIH_CLRUSED, dib.data() + BIH_CLRUSED, dib.size() - BIH_CLRUSED) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    constexpr std::uint32_t kSubchannel = 7;
    VirtualResolutions tiny;
    tiny.count = 6;
    const std::uint32_t dpi[] = {2, 3, 4, 6, 8, 16};
    for (std::uint32_t i = 0; i < tiny.count; ++i) tiny.dpi[i] = dpi[i];
    tiny.byDefault = 8;
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<VirtualBackend>(DEFAULT_PAGE_SEED, PageKind::Pattern, tiny));
    ProxySession session(kSubchannel, Behaviour{}, std::move(backends));
    RunSession(session, kSubchannel, in, nullptr, SameAsGenerated);
    return 0;
}
