/*
 * Builds the back-ends named in settings.sources, in that order, and passes each the settings it
 * needs. A name that matches no branch adds nothing.
 */
#include "backends.h"

#include "dsm_source.h"
#include "sane_source.h"
#include "virtual_source.h"

namespace orvan::refproxy {

std::vector<std::unique_ptr<Backend>> MakeBackends(const Settings& settings, std::uint32_t pageSeed) {
    std::vector<std::unique_ptr<Backend>> out;
    for (const std::string& name : settings.sources) {
        // A name listed twice counts once, at its first place: "sane,virtual,sane" gives two
        // back-ends. This relies on Name() returning the word the settings use.
        bool dup = false;
        for (const auto& b : out) dup = dup || name == b->Name();
        if (dup) continue;
        if (name == "virtual") {
            auto virtualScanners = std::make_unique<VirtualBackend>(pageSeed, settings.virtualPage);
            if (settings.virtualSecond) virtualScanners->AddSecond(settings.virtualSecondPage);
            out.push_back(std::move(virtualScanners));
        } else if (name == "sane") {
            sane::Limits limits;
            // 0 means the file gave no bound, so the default in Limits stays.
            if (settings.saneStallMs) limits.stallMs = settings.saneStallMs;
            if (settings.saneCallMs) limits.callMs = settings.saneCallMs;
            if (settings.saneCancelMs) limits.cancelMs = settings.saneCancelMs;
            out.push_back(std::make_unique<SaneBackend>(settings.saneOptions, limits));
        } else if (name == "twain") {
            out.push_back(std::make_unique<DsmBackend>());
        }
    }
    return out;
}

}  // namespace orvan::refproxy
