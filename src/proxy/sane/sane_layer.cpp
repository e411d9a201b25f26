#include "sane_layer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "device_state.h"
#include "platform/platform.h"
#include "sane_api.h"
#include "worker.h"

namespace orvan::refproxy::sane {

namespace {
// libsane keeps global state: two layers at once would share it.
std::atomic<bool> g_layerExists{false};
constexpr std::uint32_t kStopFloorMs = 50;

Status FromSane(SANE_Status s) { return static_cast<Status>(s); }
}  // namespace

struct Layer::Impl {
    std::shared_ptr<Worker> worker;
    SaneApi api;
    Limits limits;
    bool initialised = false;
    bool owner = false;  // this layer holds g_layerExists
    bool shutDown = false;
    bool shutdownClean = true;
    // The device whose page is under way (worker thread only). libsane's
    // sanei_thread hands each new reader thread its work through one static
    // record, so readers started for two devices at once can both serve the
    // second one, leaving the first's sane_read waiting forever (seen with
    // test:0 and test:1): one page at a time in the process.
    Device::State* scanning = nullptr;
};

namespace {
// fn(T*) on the worker within ms; the result crosses in a box that the call
// owns, so that a call still running after its caller gave up touches
// nothing of the caller's.
template <typename T, typename F>
Status Bounded(Worker* worker, std::uint32_t ms, T* out, F fn) {
    struct Box {
        Status status = Status::TimedOut;
        T value{};
    };
    auto box = std::make_shared<Box>();
    std::shared_ptr<Worker::Task> task = worker->Post([box, fn] { box->status = fn(&box->value); });
    if (!task) return Status::Hung;
    if (!worker->Wait(task, ms)) {
        worker->MarkHung();
        return Status::TimedOut;
    }
    if (out) *out = std::move(box->value);
    return box->status;
}
struct Nothing {};
}  // namespace

Layer::Layer() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Layer> Layer::Start(const char* library, const Limits& limits) {
    std::unique_ptr<Layer> layer(new Layer());
    Impl& impl = *layer->impl_;
    impl.limits = limits;
    if (g_layerExists.exchange(true)) return layer;  // a second layer lists nothing
    impl.owner = true;
    impl.worker = Worker::Start();
    if (!impl.worker) return layer;
    // sane_init may look for network scanners: bounded as any call. What it
    // fills is the layer's Impl, which a call that never came back keeps.
    Impl* shared = &impl;
    const std::string name = library ? library : "";
    SANE_Int version = 0;
    const Status s = Bounded(impl.worker.get(), limits.callMs, &version, [shared, name](SANE_Int* v) {
        // Backends cancel their reader threads; see docs/sane.md.
        platform::PrepareThreadCancellation();
        if (!LoadSaneApi(name.c_str(), &shared->api)) return Status::NotLoaded;
        return FromSane(shared->api.init(v, nullptr));
    });
    impl.initialised = s == Status::Good;
    layer->available_ = impl.initialised;
    layer->versionCode_ = impl.initialised ? version : 0;
    return layer;
}

Layer::~Layer() {
    Shutdown();
    if (impl_->owner) g_layerExists.store(false);
    // A call that never came back may still reach the api and the page
    // under way: what it can touch stays.
    if (impl_->worker && impl_->worker->Hung()) (void)impl_.release();
}

void Layer::SetLimits(const Limits& limits) { impl_->limits = limits; }

bool Layer::Wedged() const { return impl_->worker && impl_->worker->Hung(); }

bool Layer::Shutdown(std::uint32_t timeoutMs) {
    Impl& impl = *impl_;
    if (impl.shutDown) return impl.shutdownClean;
    impl.shutDown = true;
    available_ = false;
    if (!impl.worker) return true;
    std::uint64_t start = platform::MonotonicMicros();
    bool clean = true;
    if (impl.initialised) {
        // Only copies cross: after a timeout the call may run on, or never end.
        auto exitFn = impl.api.exit;
        clean = impl.worker->CallFor([exitFn] { exitFn(); }, timeoutMs);
    }
    std::uint64_t spentMs = (platform::MonotonicMicros() - start) / 1000;
    // The thread's leaving its loop gets what is left, and never less than
    // the moment it needs to wake up.
    std::uint32_t left = spentMs >= timeoutMs ? 0 : timeoutMs - static_cast<std::uint32_t>(spentMs);
    clean = impl.worker->Stop(left < kStopFloorMs ? kStopFloorMs : left) && clean;
    impl.shutdownClean = clean;
    return clean;
}

Status Layer::Devices(std::vector<DeviceInfo>* devices) {
    devices->clear();
    Impl& impl = *impl_;
    if (!available_) return Wedged() ? Status::Hung : Status::NotLoaded;
    auto getDevices = impl.api.get_devices;
    return Bounded(impl.worker.get(), impl.limits.callMs, devices, [getDevices](std::vector<DeviceInfo>* list) {
        const SANE_Device** found = nullptr;
        SANE_Status status = getDevices(&found, SANE_FALSE);
        if (status != SANE_STATUS_GOOD || !found) return FromSane(status);
        for (; *found; ++found) {
            const SANE_Device* d = *found;
            auto text = [](SANE_String_Const s) { return std::string(s ? s : ""); };
            list->push_back({text(d->name), text(d->vendor), text(d->model), text(d->type)});
        }
        return Status::Good;
    });
}

Status Layer::Open(std::string_view name, std::unique_ptr<Device>* device) {
    device->reset();
    Impl& impl = *impl_;
    if (!available_) return Wedged() ? Status::Hung : Status::NotLoaded;
    std::string deviceName(name);
    // The state is the call's until it comes back; a call that does not
    // keeps it for good.
    std::shared_ptr<Device::State> opened;
    const SaneApi* api = &impl.api;
    const Limits limits = impl.limits;
    Status status = Bounded(impl.worker.get(), impl.limits.callMs, &opened,
                            [api, limits, deviceName](std::shared_ptr<Device::State>* out) {
                                auto state = std::make_shared<Device::State>();
                                state->api = api;
                                state->limits = limits;
                                SANE_Status s = api->open(deviceName.c_str(), &state->handle);
                                if (s != SANE_STATUS_GOOD) return FromSane(s);
                                state->LoadOptions();
                                *out = std::move(state);
                                return Status::Good;
                            });
    if (status != Status::Good) return status;
    device->reset(new Device(this, deviceName, std::move(opened)));
    return Status::Good;
}

// ---------------------------------------------------------------- Device

namespace {
// sane_cancel on a thread of its own, for a sane_read that does not come
// back: SANE lets a frontend cancel at any time, from anywhere.
struct OutsideCancel {
    void (*cancel)(SANE_Handle) = nullptr;
    SANE_Handle handle = nullptr;
    std::shared_ptr<std::atomic<bool>> done;
};
std::uint32_t OutsideCancelMain(void* arg) {
    std::unique_ptr<OutsideCancel> c(static_cast<OutsideCancel*>(arg));
    c->cancel(c->handle);
    c->done->store(true);
    return 0;
}

}  // namespace

// The read-ahead's steps, with access to the device's state.
struct DeviceSteps {
    // Ends the read-ahead of the page (a new page, a cancel, a close): steps of
    // the old generation stop without reading, and its rows are dropped.
    static void EndAhead(ReadAhead& a, Status end) {
        std::lock_guard<std::mutex> g(a.lock);
        ++a.generation;
        a.pumping = false;
        a.step = nullptr;
        a.rows.clear();
        a.taken = 0;
        a.end = end;
        a.underWay = false;
        a.arrived.notify_all();
    }

    // Whether the device's page is still being read by the worker or by
    // its caller (worker thread).
    static bool UnderWay(Device::State& state) {
        std::lock_guard<std::mutex> g(state.ahead.lock);
        return state.page.Active() || state.ahead.underWay;
    }

    // One step of the read-ahead, on the worker: one PageReader::Read (a slice
    // at most) into the rows, and the next step queued behind whatever other
    // call came meanwhile, until the page ends or the rows reach their bound.
    static void Step(Worker* worker, const std::shared_ptr<Device::State>& state, std::uint64_t generation) {
        ReadAhead& a = state->ahead;
        {
            std::lock_guard<std::mutex> g(a.lock);
            if (a.generation != generation) return;
            if (a.end != Status::Good || a.Held() >= ReadAhead::kAheadBytes) {
                a.pumping = false;
                return;
            }
        }
        const std::size_t chunk = std::max(ReadAhead::kPumpChunk, a.rowBytes);
        std::size_t got = 0;
        Status s = Status::NoMem;
        try {
            if (state->stepBuffer.size() < chunk) state->stepBuffer.resize(chunk);
            s = state->page.Read(state->stepBuffer.data(), chunk, &got);
        } catch (const std::bad_alloc&) {
            got = 0;
        }
        std::lock_guard<std::mutex> g(a.lock);
        if (a.generation != generation) return;
        a.lastStepMicros = platform::MonotonicMicros();
        ++a.stepsBack;
        if (s == Status::Good && got > 0) {
            if (a.taken > 0 && a.taken >= a.rows.size() / 2) {
                a.rows.erase(a.rows.begin(), a.rows.begin() + std::ptrdiff_t(a.taken));
                a.taken = 0;
            }
            try {
                a.rows.insert(a.rows.end(), state->stepBuffer.data(), state->stepBuffer.data() + got);
            } catch (const std::bad_alloc&) {
                a.end = Status::NoMem;  // the page ends as a device out of memory would end it
            }
        }
        if (s != Status::Good && a.end == Status::Good) a.end = s;
        a.arrived.notify_all();
        if (a.end == Status::Good && a.Held() < ReadAhead::kAheadBytes)
            DeviceSteps::PostStep(worker, state);
        else
            a.pumping = false;
    }

    // Queues the next step of the current generation; a.lock held.
    static void PostStep(Worker* worker, const std::shared_ptr<Device::State>& state) {
        ReadAhead& a = state->ahead;
        const std::uint64_t generation = a.generation;
        a.pumping = true;
        a.lastStepMicros = platform::MonotonicMicros();
        a.step = worker->Post([worker, state, generation] { Step(worker, state, generation); });
        if (!a.step) {  // the worker has hung or stopped
            a.pumping = false;
            a.end = Status::Hung;
        }
    }
    // A read-ahead step whose sane_read has not come back: sane_cancel from
    // outside, then both must come back within cancelMs before libsane is
    // called again, or the layer is wedged.
    static void CancelStuckStep(Worker* worker, const Device::State& state, const std::shared_ptr<Worker::Task>& step) {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto* c = new OutsideCancel{state.api->cancel, state.handle, cancelled};
        platform::OsHandle thread = platform::ThreadStart(&OutsideCancelMain, c);
        if (thread == platform::kNoHandle) {
            delete c;
            cancelled->store(true);  // nothing to wait for but the read
        } else {
            platform::ThreadClose(thread);
        }
        const std::uint64_t until = platform::MonotonicMicros() + std::uint64_t(state.limits.cancelMs) * 1000;
        for (;;) {
            const bool readBack = !step || worker->Wait(step, 10);
            if (readBack && cancelled->load()) break;
            if (platform::MonotonicMicros() >= until) {
                worker->MarkHung();
                break;
            }
            if (readBack) platform::SleepMillis(10);
        }
    }

    // Ends the read-ahead before a cancel or a close: a step on its way is
    // given a slice to come back, and one whose sane_read does not is
    // cancelled from outside, as a stall is.
    static void StopSteps(Worker* worker, Device::State& state) {
        ReadAhead& a = state.ahead;
        std::shared_ptr<Worker::Task> step;
        {
            std::lock_guard<std::mutex> g(a.lock);
            if (a.pumping) step = a.step;
        }
        EndAhead(a, Status::Inval);
        if (step && !worker->Wait(step, state.limits.sliceMs)) CancelStuckStep(worker, state, step);
    }
};

Device::Device(Layer* layer, std::string name, std::shared_ptr<State> state)
    : layer_(layer), name_(std::move(name)), state_(std::move(state)) {}

const Limits& Device::Bounds() const { return state_->limits; }

bool Device::Wedged() const { return layer_->Wedged(); }

Device::~Device() {
    Worker* worker = layer_->impl_->worker.get();
    // sane_exit has closed every handle already.
    if (layer_->impl_->shutDown) return;
    auto cancel = state_->api->cancel;
    auto close = state_->api->close;
    SANE_Handle handle = state_->handle;
    Layer::Impl* impl = layer_->impl_.get();
    std::shared_ptr<State> state = state_;
    DeviceSteps::StopSteps(worker, *state);
    // sane_cancel first in case a page is under way; it is harmless when idle.
    worker->CallFor(
        [=] {
            if (impl->scanning == state.get()) impl->scanning = nullptr;
            cancel(handle);
            close(handle);
        },
        Bounds().cancelMs);
}

template <typename F>
Status Device::OnWorker(std::uint32_t ms, F fn) {
    std::shared_ptr<State> state = state_;
    return Bounded(layer_->impl_->worker.get(), ms, static_cast<Nothing*>(nullptr),
                   [state, fn](Nothing*) { return fn(*state); });
}

std::vector<OptionInfo> Device::Options() {
    std::vector<OptionInfo> out;
    std::shared_ptr<State> state = state_;
    Bounded(layer_->impl_->worker.get(), Bounds().callMs, &out, [state](std::vector<OptionInfo>* o) {
        *o = state->options;
        return Status::Good;
    });
    return out;
}

bool Device::FindOption(std::string_view name, OptionInfo* out) {
    std::shared_ptr<State> state = state_;
    std::string wanted(name);
    OptionInfo found;
    Status s = Bounded(layer_->impl_->worker.get(), Bounds().callMs, &found, [state, wanted](OptionInfo* o) {
        const OptionInfo* info = state->Find(wanted);
        if (!info) return Status::NoOption;
        *o = *info;
        return Status::Good;
    });
    if (s == Status::Good) *out = found;
    return s == Status::Good;
}

Status Device::Get(std::string_view name, OptionValue* value) {
    std::shared_ptr<State> state = state_;
    std::string wanted(name);
    *value = OptionValue{};
    return Bounded(layer_->impl_->worker.get(), Bounds().callMs, value, [state, wanted](OptionValue* v) {
        const OptionInfo* o = state->Find(wanted);
        if (!o) return Status::NoOption;
        return state->GetValue(*o, v);
    });
}

Status Device::Set(std::string_view name, const OptionValue& value, SetResult* result) {
    std::shared_ptr<State> state = state_;
    std::string wanted(name);
    *result = SetResult{};
    return Bounded(layer_->impl_->worker.get(), Bounds().callMs, result, [state, wanted, value](SetResult* r) {
        const OptionInfo* o = state->Find(wanted);
        if (!o || !o->settable) return Status::NoOption;
        return state->SetValue(*o, value, r);
    });
}

Status Device::SetFromText(std::string_view name, std::string_view text, SetResult* result) {
    std::shared_ptr<State> state = state_;
    std::string wanted(name), given(text);
    *result = SetResult{};
    return Bounded(layer_->impl_->worker.get(), Bounds().callMs, result, [state, wanted, given](SetResult* r) {
        const OptionInfo* o = state->Find(wanted);
        if (!o || !o->settable) return Status::NoOption;
        if (o->automatic && given == "auto") return state->SetAuto(*o, r);
        OptionValue value;
        if (!ParseOptionText(*o, given, &value)) return Status::BadText;
        return state->SetValue(*o, value, r);
    });
}

Status Device::GetParameters(ImageParameters* params) {
    std::shared_ptr<State> state = state_;
    return Bounded(layer_->impl_->worker.get(), Bounds().callMs, params, [state](ImageParameters* p) {
        SANE_Parameters sp{};
        SANE_Status s = state->api->get_parameters(state->handle, &sp);
        if (s != SANE_STATUS_GOOD) return FromSane(s);
        return PageReader::Describe(sp, state->limits, p);
    });
}

Status Device::Start(ImageParameters* params) {
    linesRead_ = 0;
    std::shared_ptr<State> state = state_;
    Layer::Impl* impl = layer_->impl_.get();
    Worker* worker = impl->worker.get();
    DeviceSteps::EndAhead(state->ahead, Status::Inval);
    return Bounded(worker, Bounds().callMs, params, [state, impl, worker](ImageParameters* p) {
        Device::State*& scanning = impl->scanning;
        if (scanning && scanning != state.get() && DeviceSteps::UnderWay(*scanning)) return Status::DeviceBusy;
        scanning = state.get();
        const Status s = state->page.Start(*state->api, state->handle, state->limits, p);
        if (s != Status::Good) return s;
        // The device's rows are read from now on, while the page is asked
        // for and sent.
        ReadAhead& a = state->ahead;
        std::lock_guard<std::mutex> g(a.lock);
        a.rowBytes = std::size_t(p->bytesPerLine);
        a.end = Status::Good;
        a.underWay = true;
        DeviceSteps::PostStep(worker, state);
        return Status::Good;
    });
}

Status Device::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    Worker* worker = layer_->impl_->worker.get();
    const Limits& limits = Bounds();
    std::shared_ptr<State> state = state_;
    ReadAhead& a = state->ahead;
    std::unique_lock<std::mutex> g(a.lock);
    if (a.rowBytes > 0 && capacity < a.rowBytes) return Status::Inval;
    // Rows that came are handed out at once; else this waits for the step
    // on its way (a slice at most, unless its sane_read does not come back),
    // and answers with nothing if it brought no whole row.
    const std::uint64_t seen = a.stepsBack;
    const auto ready = [&a, seen] { return a.Held() > 0 || a.end != Status::Good || a.stepsBack != seen; };
    if (!ready() && !a.pumping) DeviceSteps::PostStep(worker, state);
    const std::uint64_t stall = (std::uint64_t(limits.stallMs) + limits.sliceMs) * 1000;
    while (!ready()) {
        // A step that works longer than the stall bound and a slice is one
        // sane_read that has not come back.
        const std::uint64_t quiet = platform::MonotonicMicros() - a.lastStepMicros;
        if (quiet >= stall) {
            std::shared_ptr<Worker::Task> step = a.step;
            g.unlock();
            DeviceSteps::EndAhead(a, Status::Stalled);
            DeviceSteps::CancelStuckStep(worker, *state, step);
            return Status::Stalled;
        }
        a.arrived.wait_for(g, std::chrono::microseconds(stall - quiet), ready);
    }
    if (a.Held() == 0) {
        if (a.end == Status::Good) return Status::Good;
        a.underWay = false;  // the caller has the page's end
        return a.end;
    }
    const std::size_t rows = std::min(a.Held(), capacity) / a.rowBytes;
    const std::size_t bytes = rows * a.rowBytes;
    std::memcpy(buffer, a.rows.data() + a.taken, bytes);
    a.taken += bytes;
    if (a.taken == a.rows.size()) {
        a.rows.clear();
        a.taken = 0;
    }
    // Below half its bound the read-ahead goes on.
    if (!a.pumping && a.end == Status::Good && a.Held() < ReadAhead::kAheadBytes / 2)
        DeviceSteps::PostStep(worker, state);
    linesRead_ += static_cast<int>(rows);
    *got = bytes;
    return Status::Good;
}

void Device::Cancel() {
    DeviceSteps::StopSteps(layer_->impl_->worker.get(), *state_);
    OnWorker(Bounds().cancelMs, [](State& state) {
        state.api->cancel(state.handle);
        state.page.Reset();
        return Status::Good;
    });
}

}  // namespace orvan::refproxy::sane
