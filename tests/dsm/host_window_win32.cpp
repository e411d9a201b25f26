// The host's window of the dialog test: the only Win32 window code of the
// source-manager tests, kept apart from them.
#include <windows.h>

#include "dsm_fixture.h"

namespace orvan::dsmtest {

namespace {
LRESULT CALLBACK HostProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT r;
        GetClientRect(w, &r);
        HBRUSH b = CreateSolidBrush(RGB(40, 90, 160));
        FillRect(dc, &r, b);
        DeleteObject(b);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        TextOutA(dc, 16, 16, "The host's window (the server's application, as the driver shows it)", 68);
        EndPaint(w, &ps);
        return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}
}  // namespace

HostWindow::HostWindow() {
    thread_ = std::thread([this] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = HostProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "orvanTestHostWindow";
        RegisterClassA(&wc);
        // On a display wine has only just met its desktop may not be up yet:
        // the first tries can fail.
        HWND w = nullptr;
        for (int i = 0; i < 100 && !w; ++i) {
            // Away from the screen's corner, where a dialog with no usable
            // parent opens: the dialog test tells the two apart.
            w = CreateWindowExA(0, "orvanTestHostWindow", "orvan host window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40,
                                30, 640, 400, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
            if (!w) Sleep(100);
        }
        window = reinterpret_cast<platform::OsHandle>(w);
        threadId_ = GetCurrentThreadId();
        ready_.store(true);
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        if (w) DestroyWindow(w);
    });
    while (!ready_.load()) Sleep(1);
}

HostWindow::~HostWindow() {
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
}

}  // namespace orvan::dsmtest
