// The well-known options of resolution and scan area, over Get and Set.
#include <sane/saneopts.h>

#include <string_view>

#include "sane_layer.h"

namespace orvan::refproxy::sane {

namespace {
// The string_view comparison looks at the characters at compile time, so a name that differs from
// SANE's stops the build instead of failing a lookup at run time.
static_assert(std::string_view(OPTION_RESOLUTION) == SANE_NAME_SCAN_RESOLUTION);
static_assert(std::string_view(OPTION_X_RESOLUTION) == SANE_NAME_SCAN_X_RESOLUTION);
static_assert(std::string_view(OPTION_Y_RESOLUTION) == SANE_NAME_SCAN_Y_RESOLUTION);
static_assert(std::string_view(OPTION_TL_X) == SANE_NAME_SCAN_TL_X);
static_assert(std::string_view(OPTION_BR_Y) == SANE_NAME_SCAN_BR_Y);
static_assert(std::string_view(OPTION_SOURCE) == SANE_NAME_SCAN_SOURCE);
static_assert(std::string_view(OPTION_MODE) == SANE_NAME_SCAN_MODE);
static_assert(std::string_view(OPTION_DEPTH) == SANE_NAME_BIT_DEPTH);

// An empty value counts as 0 instead of reading past the end of numbers.
double First(const OptionValue& v) { return v.numbers.empty() ? 0 : v.numbers[0]; }
}  // namespace

Status Device::GetResolution(double* x, double* y) {
    OptionValue v;
    OptionInfo info;
    bool both = FindOption(OPTION_X_RESOLUTION, &info) && FindOption(OPTION_Y_RESOLUTION, &info);
    // The plain resolution wins when the device has it, and is also the one tried when the x and y
    // pair is incomplete.
    if (!both || FindOption(OPTION_RESOLUTION, &info)) {
        Status s = Get(OPTION_RESOLUTION, &v);
        if (s != Status::Good) return s;
        *x = *y = First(v);
        // A separate vertical resolution, where the device has one active.
        if (Get(OPTION_Y_RESOLUTION, &v) == Status::Good) *y = First(v);
        return Status::Good;
    }
    Status s = Get(OPTION_X_RESOLUTION, &v);
    if (s != Status::Good) return s;
    *x = First(v);
    s = Get(OPTION_Y_RESOLUTION, &v);
    if (s != Status::Good) return s;
    *y = First(v);
    return Status::Good;
}

Status Device::SetResolution(double x, double y, double* gotX, double* gotY) {
    SetResult r;
    OptionInfo info;
    const char* xName = FindOption(OPTION_RESOLUTION, &info) ? OPTION_RESOLUTION : OPTION_X_RESOLUTION;
    Status s = Set(xName, OptionValue::Number(x), &r);
    if (s != Status::Good) return s;
    // What the device kept counts, not what was asked: if x is 310 and the device settles on 300,
    // keptX and, for the moment, keptY become 300.
    double keptX = First(r.value), keptY = keptX;
    // "resolution" alone sets both directions; a y-resolution beside it
    // (or beside x-resolution) takes the vertical one.
    if (FindOption(OPTION_Y_RESOLUTION, &info)) {
        s = Set(OPTION_Y_RESOLUTION, OptionValue::Number(y), &r);
        if (s != Status::Good) return s;
        keptY = First(r.value);
    }
    // Either result pointer may be null. A failed y set returns before this point, with the x
    // change already made on the device.
    if (gotX) *gotX = keptX;
    if (gotY) *gotY = keptY;
    return Status::Good;
}

Status Device::GetArea(Area* area) {
    const char* names[4] = {OPTION_TL_X, OPTION_TL_Y, OPTION_BR_X, OPTION_BR_Y};
    double* out[4] = {&area->left, &area->top, &area->right, &area->bottom};
    // The first edge that can't be read ends the call; edges read before it are already stored in
    // *area.
    for (int i = 0; i < 4; ++i) {
        OptionValue v;
        Status s = Get(names[i], &v);
        if (s != Status::Good) return s;
        *out[i] = First(v);
    }
    return Status::Good;
}

Status Device::SetArea(const Area& area, Area* got) {
    Area now;
    Status s = GetArea(&now);
    if (s != Status::Good) return s;
    struct Edge {
        const char* name;
        double value;
        double* kept;
    };
    Area kept = now;
    // Moving an edge past the opposite one would be refused (or swapped) by
    // some devices: the edge on the side the area moves to goes first.
    Edge x[2] = {{OPTION_TL_X, area.left, &kept.left}, {OPTION_BR_X, area.right, &kept.right}};
    Edge y[2] = {{OPTION_TL_Y, area.top, &kept.top}, {OPTION_BR_Y, area.bottom, &kept.bottom}};
    // With left 10 and right 50 now, a move to 60..100 sets right to 100 first, then left to 60. A
    // move the other way, to 0..5, works in the default order, since left goes down before right
    // does.
    if (area.left > now.right) std::swap(x[0], x[1]);
    if (area.top > now.bottom) std::swap(y[0], y[1]);
    // The sets are separate calls to the device: when one fails, the earlier edges stay changed
    // and *got is not written.
    for (const Edge& e : {x[0], x[1], y[0], y[1]}) {
        SetResult r;
        s = Set(e.name, OptionValue::Number(e.value), &r);
        if (s != Status::Good) return s;
        *e.kept = First(r.value);
    }
    if (got) *got = kept;
    return Status::Good;
}

}  // namespace orvan::refproxy::sane
