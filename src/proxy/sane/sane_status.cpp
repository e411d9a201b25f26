/*
 * Turns a Status into text for a reader, and into what a TWAIN source reports to its application.
 * Both functions are plain switches that keep no state. ToTwain starts from an outcome with all
 * flags false and TWCC_SUCCESS, and each case changes one field of it, so a caller must test the
 * flags before it reads the condition code.
 */
#include "sane_status.h"

namespace orvan::refproxy::sane {

const char* StatusName(Status status) {
    switch (status) {
    case Status::Good: return "SANE_STATUS_GOOD";
    case Status::Unsupported: return "SANE_STATUS_UNSUPPORTED";
    case Status::Cancelled: return "SANE_STATUS_CANCELLED";
    case Status::DeviceBusy: return "SANE_STATUS_DEVICE_BUSY";
    case Status::Inval: return "SANE_STATUS_INVAL";
    case Status::Eof: return "SANE_STATUS_EOF";
    case Status::Jammed: return "SANE_STATUS_JAMMED";
    case Status::NoDocs: return "SANE_STATUS_NO_DOCS";
    case Status::CoverOpen: return "SANE_STATUS_COVER_OPEN";
    case Status::IoError: return "SANE_STATUS_IO_ERROR";
    case Status::NoMem: return "SANE_STATUS_NO_MEM";
    case Status::AccessDenied: return "SANE_STATUS_ACCESS_DENIED";
    case Status::NotLoaded: return "NOT_LOADED";
    case Status::NoOption: return "NO_OPTION";
    case Status::BadText: return "BAD_TEXT";
    case Status::Hung: return "HUNG";
    case Status::TimedOut: return "TIMED_OUT";
    case Status::Stalled: return "STALLED";
    case Status::TooLarge: return "TOO_LARGE";
    }
    // Reached only by a number that is no enumerator, such as 42 cast to Status; the caller still
    // gets a printable string, not null.
    return "UNKNOWN_STATUS";
}

TwainOutcome ToTwain(Status status, bool duringPage) {
    TwainOutcome out;
    switch (status) {
    case Status::Good:
    case Status::Eof: out.ok = true; break;
    case Status::NoDocs:
        if (duringPage)
            out.conditionCode = TWCC_OPERATIONERROR;
        else
            out.endOfBatch = true;
        break;
    // The condition code stays TWCC_SUCCESS here; only the flag tells a cancelled page from a good
    // one.
    case Status::Cancelled: out.cancelled = true; break;
    case Status::Jammed: out.conditionCode = TWCC_PAPERJAM; break;
    case Status::NoMem: out.conditionCode = TWCC_LOWMEMORY; break;
    case Status::AccessDenied: out.conditionCode = TWCC_DENIED; break;
    case Status::NoOption: out.conditionCode = TWCC_CAPUNSUPPORTED; break;
    case Status::BadText: out.conditionCode = TWCC_BADVALUE; break;
    case Status::TimedOut:
    case Status::Stalled: out.conditionCode = TWCC_CHECKDEVICEONLINE; break;
    case Status::TooLarge: out.conditionCode = TWCC_LOWMEMORY; break;
    // Takes in the statuses that have no closer TWAIN code here, among them CoverOpen, DeviceBusy,
    // IoError and Hung.
    default: out.conditionCode = TWCC_OPERATIONERROR; break;
    }
    return out;
}

}  // namespace orvan::refproxy::sane
