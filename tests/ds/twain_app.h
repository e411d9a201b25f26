// A TWAIN application of the project's own, for the data source's tests
// and the server-app demo: it loads a source manager (wine's twain_32.dll,
// or the one a path names), opens orvan.ds through it and drives it as an
// application does, TWAIN 1 (events through MSG_PROCESSEVENT) or TWAIN 2.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pages/page_generator.h"
#include "twain/twain_types.h"
#include "twain/twain_values.h"

namespace orvan::dstest {

using namespace orvan::twain;

struct Result {
    TW_UINT16 rc = TWRC_FAILURE;
    TW_UINT16 cc = TWCC_SUCCESS;  // DAT_STATUS of the source after a failure
};

class TwainApp {
public:
    // twain2: the application says DF_APP2.
    explicit TwainApp(bool twain2) : twain2_(twain2) {}
    ~TwainApp() { Shutdown(); }

    // The manager from path (empty: wine's old one for this width).
    bool Load(const std::string& path, std::string* error) {
        std::string p = path;
        if (p.empty()) {
            char dir[MAX_PATH];
            if (sizeof(void*) == 8)
                GetSystemDirectoryA(dir, MAX_PATH);
            else
                GetWindowsDirectoryA(dir, MAX_PATH);
            p = std::string(dir) + "\\twain_32.dll";
        }
        dsm_ = LoadLibraryA(p.c_str());
        if (!dsm_) return *error = "cannot load " + p, false;
        entry_ = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(dsm_, "DSM_Entry")));
        if (!entry_) return *error = p + " has no DSM_Entry", false;
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "orvan-ds-test";
        RegisterClassA(&wc);
        window_ = CreateWindowA("orvan-ds-test", "orvan test application", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
        app_.Version.MajorNum = 1;
        app_.Version.Language = TWLG_ENGLISH;
        app_.Version.Country = TWCY_USA;
        std::strcpy(app_.Version.Info, "test");
        app_.ProtocolMajor = twain2_ ? 2 : 1;
        app_.ProtocolMinor = twain2_ ? 4 : 9;
        app_.SupportedGroups = DG_CONTROL | DG_IMAGE | (twain2_ ? TW_UINT32{DF_APP2} : 0u);
        std::strcpy(app_.Manufacturer, "orvan");
        std::strcpy(app_.ProductFamily, "tests");
        std::strcpy(app_.ProductName, twain2_ ? "orvan test application 2" : "orvan test application 1");
        HWND w = window_;
        if (Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &w) != TWRC_SUCCESS)
            return *error = "MSG_OPENDSM failed", false;
        dsmOpen_ = true;
        return true;
    }

    TW_UINT16 Call(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return entry_(&app_, dest, dg, dat, msg, data);
    }
    // To the open source, with its condition after a failure.
    Result Source(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        Result r;
        r.rc = Call(&source_, dg, dat, msg, data);
        if (r.rc == TWRC_FAILURE) {
            TW_STATUS st{};
            Call(&source_, DG_CONTROL, DAT_STATUS, MSG_GET, &st);
            r.cc = st.ConditionCode;
        }
        return r;
    }

    std::vector<std::string> SourceNames() {
        std::vector<std::string> names;
        TW_IDENTITY id{};
        for (TW_UINT16 rc = Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
             rc = Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
            names.emplace_back(id.ProductName);
        return names;
    }

    TW_UINT16 Open(const char* name) {
        source_ = TW_IDENTITY{};
        std::strcpy(source_.ProductName, name);
        const TW_UINT16 rc = Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_);
        open_ = rc == TWRC_SUCCESS;
        // A TWAIN 2 application gives the manager a callback for the
        // source's events; a manager without them (wine's) refuses it, and
        // the events come through MSG_PROCESSEVENT.
        usesCallback_ = false;
        if (open_ && twain2_) {
            TW_CALLBACK cb{};
            cb.CallBackProc = reinterpret_cast<TW_MEMREF>(&TwainApp::OnEvent);
            usesCallback_ = Call(&source_, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb) == TWRC_SUCCESS;
        }
        return rc;
    }
    bool usesCallback() const { return usesCallback_; }
    TW_UINT16 Close() {
        if (!open_) return TWRC_SUCCESS;
        open_ = false;
        return Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
    }
    void Shutdown() {
        if (open_) {
            // From whatever state a test left: the steps back, each refused
            // where it does not apply.
            TW_PENDINGXFERS pending{};
            Call(&source_, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
            Call(&source_, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
            Disable();
        }
        Close();
        if (dsmOpen_) {
            HWND w = window_;
            Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &w);
            dsmOpen_ = false;
        }
        if (window_) DestroyWindow(window_);
        window_ = nullptr;
    }

    // A one-value capability of a number.
    Result SetOne(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
        TW_CAPABILITY c{cap, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
        auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(c.hContainer));
        one->ItemType = type;
        one->Item = value;
        GlobalUnlock(c.hContainer);
        Result r = Source(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
        GlobalFree(c.hContainer);
        return r;
    }

    // parent: the window the application names (none: its own).
    Result Enable(bool showUI, HWND parent = nullptr) {
        TW_USERINTERFACE ui{static_cast<TW_BOOL>(showUI), 0, parent ? parent : window_};
        return Source(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    }
    Result Disable() {
        TW_USERINTERFACE ui{0, 0, window_};
        return Source(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    }

    // Runs the message loop, each message offered to the source first,
    // until it tells msg or timeoutMs pass; MSG_NULL when nothing came.
    TW_UINT16 WaitEvent(DWORD timeoutMs) {
        const DWORD until = GetTickCount() + timeoutMs;
        while (static_cast<LONG>(until - GetTickCount()) > 0) {
            const TW_UINT16 called = s_called.exchange(MSG_NULL);
            if (called != MSG_NULL) return called;
            MSG m;
            if (!PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
                continue;
            }
            TW_EVENT e{&m, MSG_NULL};
            if (Call(&source_, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e) == TWRC_DSEVENT) {
                if (e.TWMessage != MSG_NULL) return e.TWMessage;
                continue;
            }
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        return MSG_NULL;
    }

    HWND window() const { return window_; }
    TW_IDENTITY& source() { return source_; }

private:
    // The source's event through the manager's callback, on whatever thread
    // the source tells it.
    static TW_UINT16 ORVAN_TWAIN_CALL OnEvent(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
        s_called.store(msg);
        return TWRC_SUCCESS;
    }
    static inline std::atomic<TW_UINT16> s_called{MSG_NULL};

    bool twain2_;
    bool usesCallback_ = false;
    HMODULE dsm_ = nullptr;
    DSMENTRYPROC entry_ = nullptr;
    HWND window_ = nullptr;
    TW_IDENTITY app_{};
    TW_IDENTITY source_{};
    bool dsmOpen_ = false, open_ = false;
};

}  // namespace orvan::dstest
