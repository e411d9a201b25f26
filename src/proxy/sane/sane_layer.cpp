#include "sane_layer.h"

#include <atomic>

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

Layer::Layer() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Layer> Layer::Start(const char* library) {
    std::unique_ptr<Layer> layer(new Layer());
    Impl& impl = *layer->impl_;
    if (g_layerExists.exchange(true)) return layer;  // a second layer lists nothing
    impl.owner = true;
    impl.worker = Worker::Start();
    if (!impl.worker) return layer;
    SANE_Int version = 0;
    impl.worker->Call([&] {
        // Backends cancel their reader threads; see docs/sane.md.
        platform::PrepareThreadCancellation();
        if (!LoadSaneApi(library, &impl.api)) return;
        impl.initialised = impl.api.init(&version, nullptr) == SANE_STATUS_GOOD;
    });
    layer->available_ = impl.initialised;
    layer->versionCode_ = impl.initialised ? version : 0;
    return layer;
}

Layer::~Layer() {
    Shutdown();
    if (impl_->owner) g_layerExists.store(false);
}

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
    if (!available_) return impl.worker && impl.worker->Hung() ? Status::Hung : Status::NotLoaded;
    SANE_Status status = SANE_STATUS_GOOD;
    bool ran = impl.worker->Call([&] {
        const SANE_Device** list = nullptr;
        status = impl.api.get_devices(&list, SANE_FALSE);
        if (status != SANE_STATUS_GOOD || !list) return;
        for (; *list; ++list) {
            const SANE_Device* d = *list;
            auto text = [](SANE_String_Const s) { return std::string(s ? s : ""); };
            devices->push_back({text(d->name), text(d->vendor), text(d->model), text(d->type)});
        }
    });
    if (!ran) return Status::Hung;
    return FromSane(status);
}

Status Layer::Open(std::string_view name, std::unique_ptr<Device>* device) {
    device->reset();
    Impl& impl = *impl_;
    if (!available_) return impl.worker && impl.worker->Hung() ? Status::Hung : Status::NotLoaded;
    auto state = std::make_unique<Device::State>();
    state->api = &impl.api;
    std::string deviceName(name);
    SANE_Status status = SANE_STATUS_GOOD;
    bool ran = impl.worker->Call([&] {
        status = impl.api.open(deviceName.c_str(), &state->handle);
        if (status == SANE_STATUS_GOOD) state->LoadOptions();
    });
    if (!ran) return Status::Hung;
    if (status != SANE_STATUS_GOOD) return FromSane(status);
    device->reset(new Device(this, deviceName, std::move(state)));
    return Status::Good;
}

// ---------------------------------------------------------------- Device

Device::Device(Layer* layer, std::string name, std::unique_ptr<State> state)
    : layer_(layer), name_(std::move(name)), state_(std::move(state)) {}

Device::~Device() {
    Worker* worker = layer_->impl_->worker.get();
    if (layer_->impl_->shutDown) {
        // sane_exit has closed every handle already; the state may only be
        // freed once no call of the worker can touch it.
        if (worker->Hung()) (void)state_.release();
        return;
    }
    auto cancel = state_->api->cancel;
    auto close = state_->api->close;
    SANE_Handle handle = state_->handle;
    Layer::Impl* impl = layer_->impl_.get();
    State* state = state_.get();
    // sane_cancel first in case a page is under way; it is harmless when idle.
    if (!worker->CallFor(
            [=] {
                if (impl->scanning == state) impl->scanning = nullptr;
                cancel(handle);
                close(handle);
            },
            Layer::kDefaultShutdownMs)) {
        (void)state_.release();
    }
}

template <typename F>
Status Device::OnWorker(F&& fn) {
    Status status = Status::Hung;
    layer_->impl_->worker->Call([&] { status = fn(); });
    return status;
}

std::vector<OptionInfo> Device::Options() {
    std::vector<OptionInfo> out;
    OnWorker([&]() -> Status {
        out = state_->options;
        return Status::Good;
    });
    return out;
}

bool Device::FindOption(std::string_view name, OptionInfo* out) {
    Status s = OnWorker([&]() -> Status {
        const OptionInfo* o = state_->Find(name);
        if (!o) return Status::NoOption;
        *out = *o;
        return Status::Good;
    });
    return s == Status::Good;
}

Status Device::Get(std::string_view name, OptionValue* value) {
    return OnWorker([&]() -> Status {
        const OptionInfo* o = state_->Find(name);
        if (!o) return Status::NoOption;
        return state_->GetValue(*o, value);
    });
}

Status Device::Set(std::string_view name, const OptionValue& value, SetResult* result) {
    *result = SetResult{};
    return OnWorker([&]() -> Status {
        const OptionInfo* o = state_->Find(name);
        if (!o || !o->settable) return Status::NoOption;
        return state_->SetValue(*o, value, result);
    });
}

Status Device::SetFromText(std::string_view name, std::string_view text, SetResult* result) {
    *result = SetResult{};
    return OnWorker([&]() -> Status {
        const OptionInfo* o = state_->Find(name);
        if (!o || !o->settable) return Status::NoOption;
        if (o->automatic && text == "auto") return state_->SetAuto(*o, result);
        OptionValue value;
        if (!ParseOptionText(*o, text, &value)) return Status::BadText;
        return state_->SetValue(*o, value, result);
    });
}

Status Device::GetParameters(ImageParameters* params) {
    return OnWorker([&]() -> Status {
        SANE_Parameters p{};
        SANE_Status s = state_->api->get_parameters(state_->handle, &p);
        if (s != SANE_STATUS_GOOD) return FromSane(s);
        return PageReader::Describe(p, params) ? Status::Good : Status::Unsupported;
    });
}

Status Device::Start(ImageParameters* params) {
    linesRead_ = 0;
    return OnWorker([&]() -> Status {
        Device::State*& scanning = layer_->impl_->scanning;
        if (scanning && scanning != state_.get() && scanning->page.Active()) return Status::DeviceBusy;
        scanning = state_.get();
        return state_->page.Start(*state_->api, state_->handle, params);
    });
}

Status Device::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    return OnWorker([&]() -> Status {
        Status s = state_->page.Read(buffer, capacity, got);
        linesRead_ = state_->page.LinesDelivered();
        return s;
    });
}

void Device::Cancel() {
    OnWorker([&]() -> Status {
        state_->api->cancel(state_->handle);
        state_->page.Reset();
        return Status::Good;
    });
}

}  // namespace orvan::refproxy::sane
