// The SANE layer: libsane loaded at run time and driven from one thread of
// its own. A source back-end builds on this; nothing here knows TWAIN
// beyond the condition codes of sane_status.h.
//
// Every libsane call runs on the layer's worker thread; the methods below
// hand their call to it and wait for the answer, so they may be called from
// any thread (one call at a time per Device). Values cross in plain C++
// types: no SANE header is needed to use the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sane_status.h"

namespace orvan::refproxy::sane {

// The well-known option names (SANE's saneopts.h).
inline constexpr char OPTION_MODE[] = "mode";
inline constexpr char OPTION_DEPTH[] = "depth";
inline constexpr char OPTION_SOURCE[] = "source";
inline constexpr char OPTION_RESOLUTION[] = "resolution";
inline constexpr char OPTION_X_RESOLUTION[] = "x-resolution";
inline constexpr char OPTION_Y_RESOLUTION[] = "y-resolution";
inline constexpr char OPTION_TL_X[] = "tl-x";
inline constexpr char OPTION_TL_Y[] = "tl-y";
inline constexpr char OPTION_BR_X[] = "br-x";
inline constexpr char OPTION_BR_Y[] = "br-y";

struct DeviceInfo {
    std::string name;  // what Open takes, e.g. "test:0"
    std::string vendor;
    std::string model;
    std::string type;  // "flatbed scanner", "virtual device", ...
};

enum class ValueType { Bool, Int, Fixed, String, Button, Group };
enum class Unit { None, Pixel, Bit, Mm, Dpi, Percent, Microsecond };
enum class ConstraintKind { None, Range, WordList, StringList };

// One option descriptor, as the device describes it now. Numbers of Fixed
// options are given unfixed (150.5, not 150.5 * 65536).
struct OptionInfo {
    int index = 0;
    std::string name;  // "mode", "resolution", "tl-x", ... ; empty for groups
    std::string title;
    std::string description;
    ValueType type = ValueType::Int;
    Unit unit = Unit::None;
    int count = 1;  // values in a Bool/Int/Fixed option (more than 1: an array)
    int size = 0;   // bytes, as the descriptor gives it (strings: with the NUL)
    bool active = true;
    bool settable = true;
    bool automatic = false;  // accepts "auto" (SANE_ACTION_SET_AUTO)
    ConstraintKind constraint = ConstraintKind::None;
    double min = 0, max = 0, quant = 0;  // Range
    std::vector<double> words;           // WordList
    std::vector<std::string> strings;    // StringList
};

// A value of any option type: numbers for Bool (0/1), Int and Fixed (one
// per element), text for String.
struct OptionValue {
    std::vector<double> numbers;
    std::string text;

    static OptionValue Number(double n) { return OptionValue{{n}, {}}; }
    static OptionValue Text(std::string_view s) { return OptionValue{{}, std::string(s)}; }
};

struct SetResult {
    bool inexact = false;          // the device took a different value: see value
    bool reloadedOptions = false;  // descriptors changed (and were re-read)
    bool reloadParameters = false;
    OptionValue value;  // what the device holds after the set
};

enum class Format { Gray, Rgb };

// The image as the layer delivers it: colour always interleaved R, G, B
// (three-pass devices included), rows of bytesPerLine as the device gives
// them (which may hold more than the pixels need). depth 1 is SANE's line
// art: 8 pixels a byte, most significant first, 1 = black; depth 16 has
// its samples little-endian whatever the machine.
struct ImageParameters {
    Format format = Format::Gray;
    int pixelsPerLine = 0;
    int bytesPerLine = 0;
    int lines = -1;  // -1: unknown until the end (hand scanners)
    int depth = 8;   // 1, 8 or 16
    int deviceDepth = 8;
    bool threePass = false;
};

// Bounds on what a device may cost (docs/sane.md). A call past its bound
// answers TimedOut and leaves the layer unusable (Layer::Wedged): the
// process is meant to end once its request is answered.
struct Limits {
    std::uint32_t callMs = 60'000;    // open, start, parameters, options (a lamp may warm up in start)
    std::uint32_t stallMs = 30'000;   // a read that gives no byte for this long is a stalled device
    std::uint32_t cancelMs = 10'000;  // cancel and close (a head travels back)
    std::uint32_t sliceMs = 1'000;    // the longest one Read works before it answers (maybe with nothing)
    std::uint64_t maxRowBytes = std::uint64_t{64} << 20;
    std::uint64_t maxPageBytes = std::uint64_t{8} << 30;
    std::uint32_t maxOptionBytes = 1u << 20;  // one option's value
};

class Layer;

// An open device. Destroying it closes it (a scan in progress is
// cancelled first).
class Device {
public:
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& Name() const { return name_; }

    // The descriptors as they are now (re-read after every set that asked
    // for it).
    std::vector<OptionInfo> Options();
    // The active option of that name; false when there is none.
    bool FindOption(std::string_view name, OptionInfo* out);

    Status Get(std::string_view name, OptionValue* value);
    // Sets and reads back: result->value is what the device kept, with
    // result->inexact when it is not what was asked for.
    Status Set(std::string_view name, const OptionValue& value, SetResult* result);
    // A setting's text: "Color", "300", "150.5", "yes"/"no", "auto",
    // "1,2,3" for arrays; any text presses a button.
    Status SetFromText(std::string_view name, std::string_view text, SetResult* result);

    // The well-known options. Resolution goes to "resolution", or to
    // "x-resolution" and "y-resolution" where the device has those; the
    // values the device kept come back in gotX/gotY (either may be null).
    Status SetResolution(double x, double y, double* gotX, double* gotY);
    Status GetResolution(double* x, double* y);
    // Scan area in mm from the top-left corner of the bed (tl-x, tl-y,
    // br-x, br-y), set in an order that never crosses the corners.
    struct Area {
        double left = 0, top = 0, right = 0, bottom = 0;
    };
    Status SetArea(const Area& area, Area* got);
    Status GetArea(Area* area);

    // Parameters of the next image (an estimate before Start).
    Status GetParameters(ImageParameters* params);

    // Starts the next page; with a feeder, NoDocs is the end of the batch.
    // One page at a time in the process: DeviceBusy while another device's
    // page is under way (libsane's reader threads cannot start for two
    // devices at once safely; docs/sane.md).
    Status Start(ImageParameters* params);
    // Copies the next whole rows of the page into buffer (at most capacity
    // bytes, at least one row's worth of room). Good with *got > 0, Good
    // with nothing while the device works (ask again), or Eof once the page
    // is complete; any other status ends the page (Cancel before the next
    // Start). A three-pass page is gathered whole and handed out from
    // memory. A device that gives nothing for Limits::stallMs is Stalled:
    // a sane_read that does not come back is cancelled from another thread
    // (SANE allows sane_cancel at any time); if even that does not bring it
    // back within cancelMs, the layer is wedged.
    Status Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got);
    // Rows delivered so far; after Eof the page's height (hand scanners).
    int LinesRead() const { return linesRead_; }
    // Ends the page or the batch: sane_cancel. Harmless when idle.
    void Cancel();

    const Limits& Bounds() const;
    // Layer::Wedged of the layer it came from.
    bool Wedged() const;

private:
    friend class Layer;
    friend struct DeviceSteps;
    struct State;
    Device(Layer* layer, std::string name, std::shared_ptr<State> state);
    // Runs fn(State&) on the layer's worker thread, waiting at most ms.
    // fn must own copies of what it needs besides the state: after a
    // timeout it may still run. TimedOut then, Hung when the layer already
    // was.
    template <typename F>
    Status OnWorker(std::uint32_t ms, F fn);

    Layer* layer_;
    std::string name_;
    // Touched on the worker thread only; shared with the calls, since one
    // that outlives its bound may still run after the Device has gone.
    std::shared_ptr<State> state_;
    int linesRead_ = 0;
};

// libsane for this process: at most one Layer at a time.
class Layer {
public:
    // Loads libsane (dlopen of "libsane.so.1"; an empty list of devices on a
    // machine without it, and on Windows), starts the worker and calls
    // sane_init. Never null; Available() says whether SANE is there.
    static std::unique_ptr<Layer> Start(const char* library = "libsane.so.1", const Limits& limits = {});
    ~Layer();  // Shutdown with the default wait
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    bool Available() const { return available_; }
    // SANE's version code from sane_init (0 when not available).
    std::int32_t VersionCode() const { return versionCode_; }

    Status Devices(std::vector<DeviceInfo>* devices);
    Status Open(std::string_view name, std::unique_ptr<Device>* device);
    // A libsane call did not come back within its bound: nothing more can
    // be asked of SANE in this process, and its end must be
    // platform::ProcessExitNow.
    bool Wedged() const;
    // The bounds of devices opened from now on (Start's until then). Call
    // it while no device is in use.
    void SetLimits(const Limits& limits);

    // sane_exit and the end of the worker thread, waiting about timeoutMs
    // in all (never less than 50 ms for the thread). False when either did
    // not happen in time: a backend thread has wedged the process, and the
    // only safe end is platform::ProcessExitNow (no exit(), no dlclose).
    // Devices must be gone first. Later calls return the first answer.
    static constexpr std::uint32_t kDefaultShutdownMs = 500;
    bool Shutdown(std::uint32_t timeoutMs = kDefaultShutdownMs);

private:
    friend class Device;
    struct Impl;
    Layer();

    std::unique_ptr<Impl> impl_;
    bool available_ = false;
    std::int32_t versionCode_ = 0;
};

}  // namespace orvan::refproxy::sane
