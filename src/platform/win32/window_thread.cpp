// A thread with a message-only window and its message loop. Work reaches it
// as a posted window message, so that it also runs while some modal loop
// inside an earlier item pumps messages; the busy flag keeps it from running
// nested there, and the item that was busy drains the queue when it returns.
#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace orvan::platform {

namespace {

// Owns one thread with its window and carries work to it through a locked list of nodes. Queue
// appends a node and posts a message, and WindowProc answers that message by draining the list.
// Run waits on an event in its node, while a node from Post is freed after use. WindowThreadStart
// returns once the window exists; WindowThreadStop posts a message that ends the loop, waits for
// the thread and frees the shared WindowThread, so no call may use it afterwards.
constexpr UINT WM_ORVAN_TASK = WM_APP + 0x54;
constexpr UINT WM_ORVAN_STOP = WM_APP + 0x55;
const char kClassName[] = "OrvanWindowThread";

struct TaskNode {
    TaskNode* next = nullptr;
    WindowTask task = nullptr;
    void* arg = nullptr;
    std::uintptr_t value = 0;
    HANDLE done = nullptr;  // Run's waiter; none for Post
    // Set before done is signalled. Run returns it, so an item dropped at shutdown reports false.
    bool ran = false;
};

}  // namespace

struct WindowThread {
    MessageFilter filter = nullptr;
    void* context = nullptr;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    HWND window = nullptr;
    HANDLE started = nullptr;
    bool startedOk = false;
    CRITICAL_SECTION lock;
    TaskNode* head = nullptr;
    TaskNode* tail = nullptr;
    bool stopping = false;  // under lock
    bool busy = false;      // the thread only
};

namespace {

TaskNode* TakeTask(WindowThread* t) {
    EnterCriticalSection(&t->lock);
    TaskNode* n = t->head;
    if (n) {
        t->head = n->next;
        // An empty list has both ends null; a stale tail would make Queue link onto a node already
        // gone.
        if (!t->head) t->tail = nullptr;
    }
    LeaveCriticalSection(&t->lock);
    return n;
}

void Finish(TaskNode* n) {
    if (n->done) {
        SetEvent(n->done);  // the node lives on the waiter's stack
    } else {
        delete n;
    }
}

void DrainTasks(WindowThread* t) {
    // A nested call leaves its items to the outer loop, which looks at the list again after each
    // task returns.
    if (t->busy) return;
    t->busy = true;
    while (TaskNode* n = TakeTask(t)) {
        n->task(n->arg, n->value);
        // Must come before Finish, after which the node may be freed or its waiter's stack frame
        // gone.
        n->ran = true;
        Finish(n);
    }
    t->busy = false;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* t = reinterpret_cast<WindowThread*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (t && msg == WM_ORVAN_TASK) {
        DrainTasks(t);
        return 0;
    }
    if (t && msg == WM_ORVAN_STOP) {
        // Only the owning thread may destroy a window, hence the posted message. WM_DESTROY then
        // posts the quit that ends the loop.
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(hwnd, msg, wp, lp);
}

bool RegisterClassOnce(HINSTANCE inst) {
    WNDCLASSA wc;
    if (GetClassInfoA(inst, kClassName, &wc)) return true;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    // Another window thread may register the class between the lookup and this call; it then
    // exists and will do.
    return RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

DWORD WINAPI ThreadMain(LPVOID p) {
    auto* t = static_cast<WindowThread*>(p);
    HINSTANCE inst = GetModuleHandleA(nullptr);
    if (RegisterClassOnce(inst)) {
        t->window = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
    }
    // Messages sent during creation find no pointer yet and take the default path.
    if (t->window) SetWindowLongPtrA(t->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(t));
    t->startedOk = t->window != nullptr;
    SetEvent(t->started);
    if (!t->startedOk) return 1;

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (t->filter && t->filter(t->context, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // Whatever is still queued will not run; its waiters are let go.
    EnterCriticalSection(&t->lock);
    // From here Queue refuses nodes, so the emptying below cannot miss a late one and leave its
    // Run waiting forever.
    t->stopping = true;
    LeaveCriticalSection(&t->lock);
    while (TaskNode* n = TakeTask(t)) Finish(n);
    return 0;
}

bool Queue(WindowThread* t, TaskNode* n) {
    EnterCriticalSection(&t->lock);
    const bool ok = !t->stopping;
    if (ok) {
        if (t->tail) {
            t->tail->next = n;
        } else {
            t->head = n;
        }
        t->tail = n;
    }
    LeaveCriticalSection(&t->lock);
    // Once the lock is released the node may already have run and been freed, so n is not touched
    // here.
    if (ok) PostMessageA(t->window, WM_ORVAN_TASK, 0, 0);
    return ok;
}

}  // namespace

WindowThread* WindowThreadStart(MessageFilter filter, void* context) {
    if (FaultHit(Fault::Thread)) return nullptr;
    auto* t = new (std::nothrow) WindowThread;
    if (!t) return nullptr;
    t->filter = filter;
    t->context = context;
    InitializeCriticalSection(&t->lock);
    t->started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (t->started) t->thread = CreateThread(nullptr, 0, ThreadMain, t, 0, &t->threadId);
    if (t->thread) WaitForSingleObject(t->started, INFINITE);
    if (!t->thread || !t->startedOk) {
        if (t->thread) {
            // A thread that failed to start still runs until it returns, so it is waited for
            // before t is freed.
            WaitForSingleObject(t->thread, INFINITE);
            CloseHandle(t->thread);
        }
        if (t->started) CloseHandle(t->started);
        DeleteCriticalSection(&t->lock);
        delete t;
        return nullptr;
    }
    return t;
}

OsHandle WindowThreadWindow(const WindowThread* t) { return t ? reinterpret_cast<OsHandle>(t->window) : kNoHandle; }

bool WindowThreadRun(WindowThread* t, WindowTask task, void* arg, std::uintptr_t value) {
    // Waiting for itself would never end, so on the window thread the task runs at once, ahead of
    // whatever is queued.
    if (GetCurrentThreadId() == t->threadId) {
        task(arg, value);
        return true;
    }
    TaskNode n;
    n.task = task;
    n.arg = arg;
    n.value = value;
    n.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!n.done) return false;
    if (Queue(t, &n)) WaitForSingleObject(n.done, INFINITE);
    CloseHandle(n.done);
    return n.ran;
}

bool WindowThreadPost(WindowThread* t, WindowTask task, void* arg, std::uintptr_t value) {
    auto* n = new (std::nothrow) TaskNode;
    if (!n) return false;
    n->task = task;
    n->arg = arg;
    n->value = value;
    if (Queue(t, n)) return true;
    delete n;
    return false;
}

// Call this on the window thread, since SetTimer accepts only a window of the calling thread. The
// fixed id makes a second call replace the period, and WM_TIMER passes the filter first.
void WindowThreadTimer(WindowThread* t, std::uint32_t periodMs) {
    constexpr UINT_PTR kTimerId = 1;
    if (periodMs == 0) {
        KillTimer(t->window, kTimerId);
    } else {
        SetTimer(t->window, kTimerId, periodMs, nullptr);
    }
}

// Not for the window thread itself, which would wait for its own end.
void WindowThreadStop(WindowThread* t) {
    if (!t) return;
    PostMessageA(t->window, WM_ORVAN_STOP, 0, 0);
    WaitForSingleObject(t->thread, INFINITE);
    CloseHandle(t->thread);
    CloseHandle(t->started);
    DeleteCriticalSection(&t->lock);
    delete t;
}

bool WindowUsable(OsHandle w) { return w != kNoHandle && IsWindow(reinterpret_cast<HWND>(w)) != 0; }

}  // namespace orvan::platform
