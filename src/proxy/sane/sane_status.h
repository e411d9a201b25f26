// Outcomes of the SANE layer: SANE's own status values, a few of the
// layer's, and how each is told to a TWAIN application.
#pragma once

#include <cstdint>

#include "protocol/twain_data.h"
#include "twain/twain_values.h"

namespace orvan::refproxy::sane {

// SANE's values keep their numbers (SANE_STATUS_*); the layer's own start
// at 100.
enum class Status : int {
    Good = 0,
    Unsupported = 1,
    Cancelled = 2,
    DeviceBusy = 3,
    Inval = 4,
    Eof = 5,  // the image (or, inside the layer, one frame) is complete
    Jammed = 6,
    NoDocs = 7,  // the feeder is empty: the end of a batch
    CoverOpen = 8,
    IoError = 9,
    NoMem = 10,
    AccessDenied = 11,
    NotLoaded = 100,  // no libsane on this machine, or sane_init failed
    NoOption = 101,   // the device has no (active) option of that name
    BadText = 102,    // a text value that does not parse for the option's type
    Hung = 103,       // an earlier call did not come back (the layer is unusable), or it was shut down
    TimedOut = 104,   // this call did not come back within its bound; the layer is unusable from now on
    Stalled = 105,    // a read made no progress within the stall bound; the page is cancelled
    TooLarge = 106,   // a row, page or option value over the layer's limits (or sizes that do not add up)
};

// "SANE_STATUS_JAMMED" and the like; the layer's own as "NOT_LOADED" etc.
const char* StatusName(Status status);

// TWAIN condition codes (TW_STATUS.ConditionCode): the wire layout's.
using twain::TWCC_BADCAP;
using twain::TWCC_BADVALUE;
using twain::TWCC_BUMMER;
using twain::TWCC_CAPUNSUPPORTED;
using twain::TWCC_CHECKDEVICEONLINE;
using twain::TWCC_DENIED;
using twain::TWCC_LOWMEMORY;
using twain::TWCC_NODS;
using twain::TWCC_OPERATIONERROR;
using twain::TWCC_PAPERDOUBLEFEED;
using twain::TWCC_PAPERJAM;
using twain::TWCC_SEQERROR;
using twain::TWCC_SUCCESS;

// What a TWAIN source reports for a status.
struct TwainOutcome {
    bool ok = false;          // Good or Eof: no condition to report
    bool endOfBatch = false;  // NoDocs: no more pages; not an error
    bool cancelled = false;   // Cancelled: TWRC_CANCEL rather than a failure
    std::uint16_t conditionCode = TWCC_SUCCESS;
};
// duringPage: the status came while a page was being read, where NO_DOCS
// is a failure (the feeder ran empty under a sheet), not the batch's end.
TwainOutcome ToTwain(Status status, bool duringPage = false);

}  // namespace orvan::refproxy::sane
