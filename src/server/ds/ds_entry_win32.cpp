// orvan.ds's Windows face: DS_Entry, the settings beside the DLL, the
// application's window messages for TWAIN 1 events, and the dialog that
// offers the client's sources.
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/ds/data_source.h"
#include "server/ds/ds_log.h"
#include "server/ds/global_memory.h"
#include "server/ds/subchannel_ledger_win32.h"
#include "server/ds/wts_channel.h"

using namespace orvan;
using namespace orvan::ds;
using twain::TW_IDENTITY;
using twain::TW_MEMREF;
using twain::TW_UINT16;
using twain::TW_UINT32;

namespace {

HMODULE g_module = nullptr;

std::string SettingsFile() {
    char env[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("ORVAN_DS_CONFIG", env, sizeof env);
    if (n > 0 && n < sizeof env) return env;
    char path[MAX_PATH];
    const DWORD len = GetModuleFileNameA(g_module, path, sizeof path);
    std::string p(path, len < sizeof path ? len : 0);
    const std::size_t cut = p.find_last_of("\\/");
    return (cut == std::string::npos ? std::string() : p.substr(0, cut + 1)) + DS_SETTINGS_FILE_NAME;
}

class WindowsSide final : public DsSystem {
public:
    WindowsSide() : event_(RegisterWindowMessageA("orvan.ds event")) {}
    twain::HandleMemory& Memory() override { return memory_; }
    void PostEvent(std::uintptr_t window) override {
        // Only a window of this process: applications pass the desktop's
        // as the parent, and a message posted there never reaches their loop.
        HWND w = reinterpret_cast<HWND>(window);
        DWORD owner = 0;
        if (w && IsWindow(w) && GetWindowThreadProcessId(w, &owner) && owner == GetCurrentProcessId())
            PostMessageA(w, event_, 0, 0);
        else
            PostThreadMessageA(appThread, event_, 0, 0);
    }
    bool IsOwnEvent(const void* osMessage) override { return static_cast<const MSG*>(osMessage)->message == event_; }
    SubchannelLedger& Ledger() override { return ledger_; }
    bool ChooseSource(const std::vector<TW_IDENTITY>& sources, std::uintptr_t window, std::size_t* chosen) override;

    DWORD appThread = 0;

private:
    GlobalMemory memory_;
    UINT event_;
    FileLedger ledger_;
};

// ---------------------------------------------------------------- the choice dialog

constexpr WORD kList = 100;

struct Choice {
    const std::vector<TW_IDENTITY>* sources;
    std::size_t chosen;
};

INT_PTR CALLBACK ChoiceProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    auto* c = reinterpret_cast<Choice*>(GetWindowLongPtrA(dlg, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG: {
        SetWindowLongPtrA(dlg, DWLP_USER, lp);
        c = reinterpret_cast<Choice*>(lp);
        HWND list = GetDlgItem(dlg, kList);
        for (const TW_IDENTITY& id : *c->sources) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(id.ProductName));
        SendMessageA(list, LB_SETCURSEL, c->chosen, 0);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || (LOWORD(wp) == kList && HIWORD(wp) == LBN_DBLCLK)) {
            const LRESULT i = SendMessageA(GetDlgItem(dlg, kList), LB_GETCURSEL, 0, 0);
            if (i != LB_ERR) c->chosen = static_cast<std::size_t>(i);
            EndDialog(dlg, IDOK);
            return TRUE;
        }
        if (LOWORD(wp) == IDCANCEL) {
            EndDialog(dlg, IDCANCEL);
            return TRUE;
        }
        break;
    case WM_CLOSE: EndDialog(dlg, IDCANCEL); return TRUE;
    default: break;
    }
    return FALSE;
}

// A dialog template in memory: a list of the client's sources, OK, Cancel.
class Template {
public:
    void Align() {
        while (b_.size() % 4) b_.push_back(0);
    }
    void Word(WORD w) {
        b_.push_back(static_cast<BYTE>(w));
        b_.push_back(static_cast<BYTE>(w >> 8));
    }
    void Dword(DWORD d) {
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void Text(const wchar_t* s) {
        do Word(*s); while (*s++);
    }
    void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD cls, const wchar_t* text) {
        Align();
        Dword(style | WS_CHILD | WS_VISIBLE);
        Dword(0);
        Word(x), Word(y), Word(cx), Word(cy), Word(id);
        Word(0xFFFF), Word(cls);
        Text(text);
        Word(0);
    }
    const BYTE* data() const { return b_.data(); }

private:
    std::vector<BYTE> b_;
};

bool WindowsSide::ChooseSource(const std::vector<TW_IDENTITY>& sources, std::uintptr_t window, std::size_t* chosen) {
    Template t;
    t.Dword(DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT);
    t.Dword(0);
    t.Word(3);
    t.Word(0), t.Word(0), t.Word(220), t.Word(130);
    t.Word(0), t.Word(0);
    t.Text(L"Scanner on your computer");
    t.Word(8);
    t.Text(L"MS Shell Dlg");
    t.Item(LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 7, 7, 206, 96, kList, 0x0083, L"");
    t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 106, 109, 50, 14, IDOK, 0x0080, L"Scan");
    t.Item(BS_PUSHBUTTON | WS_TABSTOP, 163, 109, 50, 14, IDCANCEL, 0x0080, L"Cancel");
    Choice c{&sources, *chosen};
    HWND parent = reinterpret_cast<HWND>(window);
    const INT_PTR r = DialogBoxIndirectParamA(g_module, reinterpret_cast<LPCDLGTEMPLATEA>(t.data()),
                                              IsWindow(parent) ? parent : nullptr, ChoiceProc,
                                              reinterpret_cast<LPARAM>(&c));
    *chosen = c.chosen;
    return r == IDOK;
}

// ---------------------------------------------------------------- the sources of this process

struct Process {
    std::mutex lock;
    bool started = false;
    DsSettings settings;
    std::unique_ptr<WindowsSide> side;
    std::unique_ptr<SharedChannel> channel;
    // One source a TWAIN application of the process (by its identity's
    // Id); kept until the process ends, so that no notification finds one
    // gone.
    std::map<TW_UINT32, std::unique_ptr<DataSource>> sources;
};

Process& TheProcess() {
    static Process p;
    return p;
}

void Start(Process& p) {
    if (p.started) return;
    p.started = true;
    std::vector<std::string> errors;
    p.settings = LoadDsSettings(SettingsFile(), &errors);
    OpenDsLog(p.settings);
    for (const std::string& e : errors) DsLog(e);
    p.side = std::make_unique<WindowsSide>();
    // Every process of the session shares the client's channel: each numbers
    // its sources in a range of its own.
    std::uint32_t first = 0, count = 0;
    SubchannelRangeOf(GetCurrentProcessId(), &first, &count);
    p.channel = std::make_unique<SharedChannel>(WtsTransport(), first, count);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" TW_UINT16 ORVAN_TWAIN_CALL DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, twain::TW_UINT16 dat,
                                               twain::TW_UINT16 msg, TW_MEMREF data) {
    // A manager asks every source it finds for its identity, before any
    // application has opened it and with no origin to speak of.
    if (dg == twain::DG_CONTROL && dat == twain::DAT_IDENTITY && msg == twain::MSG_GET && data) {
        FillDsIdentity(static_cast<TW_IDENTITY*>(data));
        return twain::TWRC_SUCCESS;
    }
    if (!origin) return twain::TWRC_FAILURE;
    Process& p = TheProcess();
    DataSource* source;
    {
        std::lock_guard<std::mutex> g(p.lock);
        Start(p);
        std::unique_ptr<DataSource>& s = p.sources[origin->Id];
        if (!s) s = std::make_unique<DataSource>(*p.channel, *p.side, p.settings);
        source = s.get();
        p.side->appThread = GetCurrentThreadId();
    }
    // A thread has no message queue until it asks for one, and a thread
    // message posted before that is lost: a console application may still
    // have none when its page is ready.
    MSG none;
    PeekMessageA(&none, nullptr, WM_NULL, WM_NULL, PM_NOREMOVE);
    return source->Entry(origin, dg, dat, msg, data);
}
