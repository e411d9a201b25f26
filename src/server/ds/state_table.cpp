/*
 * Answers in which states a triplet may be called, from a fixed table of bit masks. In builds each
 * mask at compile time, AllowedStates finds the row, and the caller tests its current state
 * against the mask with AllowedIn. The table holds no state of its own, so any thread may read it.
 */
#include "server/ds/state_table.h"

#include "twain/twain_values.h"

namespace orvan::ds {

namespace {

// Sets the bits from to to, both included: In(4, 7) is 0xF0 and In(3, 3) is 0x08. StateMask has 8
// bits, so 7 is the highest state it can hold; a higher one would be lost in the cast without an
// error.
constexpr StateMask In(int from, int to) {
    StateMask m = 0;
    for (int s = from; s <= to; ++s) m = static_cast<StateMask>(m | (1u << s));
    return m;
}

// All three of dg, dat and msg must match for a row to apply. A triplet newly answered by the
// source needs a row here, or it counts as unknown.
struct Row {
    std::uint32_t dg;
    std::uint16_t dat, msg;
    StateMask states;
};

// One row a triplet. Negotiation (SET, RESET, layout SET) only while open;
// reads of settings in any open state; transfers from a ready page on.
constexpr Row kTable[] = {
    {DG_CONTROL, DAT_IDENTITY, MSG_GET, In(3, 7)},
    {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, In(3, 3)},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, In(4, 4)},
    {DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, In(3, 4)},
    {DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, In(4, 4)},
    {DG_CONTROL, DAT_STATUS, MSG_GET, In(3, 7)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GET, In(4, 7)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, In(4, 7)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT, In(4, 7)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, In(4, 7)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_SET, In(4, 4)},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESET, In(4, 4)},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, In(4, 4)},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, In(4, 4)},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, In(5, 5)},
    {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, In(4, 7)},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, In(4, 7)},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, In(6, 7)},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, In(6, 6)},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, In(6, 6)},
    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, In(4, 6)},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, In(6, 7)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, In(4, 6)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, In(4, 6)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, In(4, 4)},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, In(4, 4)},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, In(6, 6)},
    {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, In(6, 7)},
};

}  // namespace

// The first matching row wins, so a second row for the same triplet would have no effect. The 0
// for an unknown triplet makes AllowedIn false in every state, so a caller must test for 0 first
// to tell an unknown triplet from one called in the wrong state.
StateMask AllowedStates(const Triplet& t) {
    for (const Row& r : kTable)
        if (r.dg == t.dg && r.dat == t.dat && r.msg == t.msg) return r.states;
    return 0;
}

}  // namespace orvan::ds
