// libsane's test backend leaks the picture buffer of each reader thread it
// cancels (and a few strings): libsane's own code, which LeakSanitizer
// would otherwise report against the program that loaded it. Only that
// library is exempted; test programs keep it loaded past sane_exit so that
// the report can name it (KeepTestBackendLoaded in sane_support.h).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVAN_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVAN_LSAN 1
#endif

#ifdef ORVAN_LSAN
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libsane-test.so\n";
}
#endif

// The test backend's sane_cancel, which SANE lets a frontend call at any
// time, closes the pipe its sane_read may be reading at that moment: a
// race on the descriptor inside libsane, which the stall test provokes on
// purpose (docs/sane.md, "Bounds"). Only races with the backend's own read
// in a stack are exempted.
#if defined(__SANITIZE_THREAD__)
#define ORVAN_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVAN_TSAN 1
#endif
#endif

#ifdef ORVAN_TSAN
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:sane_test_read\n";
}
#endif
