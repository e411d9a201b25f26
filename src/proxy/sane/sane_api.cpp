/*
 * Fills a table of eleven libsane function pointers by name from a library loaded at run time. The
 * table is built in a local copy and handed over only when complete, so a failed load leaves the
 * caller's table untouched.
 */
#include "sane_api.h"

#include "platform/platform.h"

namespace orvan::refproxy::sane {

namespace {
// F comes from the member passed in, so the symbol is cast to that member's signature; name and
// member must belong together.
template <typename F>
bool Find(void* lib, const char* name, F* fn) {
    void* p = platform::LibrarySymbol(lib, name);
    *fn = reinterpret_cast<F>(p);
    return p != nullptr;
}
}  // namespace

bool LoadSaneApi(const char* library, SaneApi* api) {
    void* lib = platform::LibraryLoad(library);
    if (!lib) return false;
    SaneApi a;
    bool ok = Find(lib, "sane_init", &a.init) && Find(lib, "sane_exit", &a.exit) &&
              Find(lib, "sane_get_devices", &a.get_devices) && Find(lib, "sane_open", &a.open) &&
              Find(lib, "sane_close", &a.close) && Find(lib, "sane_get_option_descriptor", &a.get_option_descriptor) &&
              Find(lib, "sane_control_option", &a.control_option) &&
              Find(lib, "sane_get_parameters", &a.get_parameters) && Find(lib, "sane_start", &a.start) &&
              Find(lib, "sane_read", &a.read) && Find(lib, "sane_cancel", &a.cancel);
    // The library stays loaded either way: unloading is never safe here.
    if (ok) *api = a;
    return ok;
}

}  // namespace orvan::refproxy::sane
