// The audio-capture seam on WASAPI in shared mode. Endpoints are the active capture
// endpoints of the multimedia device enumerator, named by their friendly names; an endpoint
// object keeps only the endpoint's identifier and finds the device again for every request,
// so that no COM object outlives the call (and the apartment) that made it. The default
// configuration is the endpoint's mix format. Each built stream has one capture thread that
// owns the stream's COM objects from first to last: it opens the audio client in its own
// multithreaded apartment, waits for the client's buffer event (and, should the event stay
// silent, looks for data once per two device periods anyway) and hands each packet to the
// data callback.
#include "os/windows/win.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "os/capture.h"
#include "os/windows/wave_format.h"

namespace tarsel {
namespace {

using os::win::Handle;

// The endpoint's friendly name ("Microphone (USB Audio)").
constexpr PROPERTYKEY friendly_name_key{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                        14};
// The wave subformats of extensible descriptors: the format tag in the first field of the
// common base identifier.
constexpr GUID pcm_subformat{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Compared against an extensible mix format's SubFormat in describe_wave_format, and written into
// the descriptor that stream_wave_format builds for F32 capture; pcm_subformat serves the integer
// formats.
constexpr GUID float_subformat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Treated as no such device: default_endpoint answers none for it, and device_error maps it to
// device_not_available.
constexpr HRESULT not_found = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Owns one reference to a COM object.
template <class T>
class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // For the out-parameter of a call that hands over a reference.
    T** put() {
        // Any object already held is released first, so passing the same Com to two calls keeps no
        // stale reference.
        reset();
        return &object_;
    }
    // For calls such as CoCreateInstance, Activate and GetService, which take void** with the
    // interface id given separately.
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (object_) object_->Release();
        object_ = nullptr;
    }

private:
    T* object_ = nullptr;
};

// Memory the system allocated with CoTaskMemAlloc.
template <class T>
struct TaskMem {
    T* pointer = nullptr;
    TaskMem() = default;
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;
    // CoTaskMemFree accepts null, so a call that failed before filling `pointer` frees nothing.
    ~TaskMem() { CoTaskMemFree(pointer); }
};

// COM on the calling thread for the life of the scope. A thread whose apartment is already
// single-threaded (RPC_E_CHANGED_MODE) keeps it and uses COM there; only an initialisation
// that succeeded is undone.
class ComScope {
public:
    // A thread already in a multithreaded apartment gets S_FALSE, which SUCCEEDED counts, so that
    // call is still balanced by the CoUninitialize below.
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    // With RPC_E_CHANGED_MODE the thread's existing apartment is used and nothing is undone; any
    // other failure makes callers report result() as a backend error.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

// The system's text for a failed call; for the audio client's own codes, which have none,
// the code's name.
std::string hresult_text(HRESULT hr) {
    struct Named {
        HRESULT code;
        const char* name;
    };
    // The audio client's own codes are looked up first, since the system message lookup has no
    // text for them.
    static const Named names[] = {
        {AUDCLNT_E_NOT_INITIALIZED, "AUDCLNT_E_NOT_INITIALIZED"},
        {AUDCLNT_E_ALREADY_INITIALIZED, "AUDCLNT_E_ALREADY_INITIALIZED"},
        {AUDCLNT_E_WRONG_ENDPOINT_TYPE, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
        {AUDCLNT_E_DEVICE_INVALIDATED, "AUDCLNT_E_DEVICE_INVALIDATED"},
        {AUDCLNT_E_NOT_STOPPED, "AUDCLNT_E_NOT_STOPPED"},
        {AUDCLNT_E_BUFFER_TOO_LARGE, "AUDCLNT_E_BUFFER_TOO_LARGE"},
        {AUDCLNT_E_OUT_OF_ORDER, "AUDCLNT_E_OUT_OF_ORDER"},
        {AUDCLNT_E_UNSUPPORTED_FORMAT, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
        {AUDCLNT_E_INVALID_SIZE, "AUDCLNT_E_INVALID_SIZE"},
        {AUDCLNT_E_DEVICE_IN_USE, "AUDCLNT_E_DEVICE_IN_USE"},
        {AUDCLNT_E_BUFFER_OPERATION_PENDING, "AUDCLNT_E_BUFFER_OPERATION_PENDING"},
        {AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED"},
        {AUDCLNT_E_ENDPOINT_CREATE_FAILED, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
        {AUDCLNT_E_SERVICE_NOT_RUNNING, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
        {AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED"},
        {AUDCLNT_E_EVENTHANDLE_NOT_SET, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
        {AUDCLNT_E_BUFFER_ERROR, "AUDCLNT_E_BUFFER_ERROR"},
        {AUDCLNT_E_CPUUSAGE_EXCEEDED, "AUDCLNT_E_CPUUSAGE_EXCEEDED"},
        {AUDCLNT_E_RESOURCES_INVALIDATED, "AUDCLNT_E_RESOURCES_INVALIDATED"},
    };
    for (const Named& n : names) {
        if (n.code == hr) return n.name;
    }
    // Taken as unsigned so failure codes print in their usual 0x8... form rather than as negative
    // numbers.
    const auto code = static_cast<unsigned long>(hr);
    std::string text = os::win::error_text(code);
    // When error_text gave only "error " and the decimal code, the text is rewritten in
    // hexadecimal: "error 2147942405" becomes "error 0x80070005".
    if (text == "error " + std::to_string(code)) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "error 0x%08lX", code);
        text = hex;
    }
    return text;
}

CaptureError backend_error(HRESULT hr) { return CaptureError{CaptureErrorKind::backend_specific, hresult_text(hr)}; }

// Either code means the endpoint vanished or its id no longer resolves; callers report that as
// device_not_available with no text.
bool device_gone(HRESULT hr) { return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == not_found; }

// A failure of a call on an endpoint's device: gone or backend-specific.
CaptureError device_error(HRESULT hr) {
    if (device_gone(hr)) return CaptureError{CaptureErrorKind::device_not_available, {}};
    return backend_error(hr);
}

// Hands back a pointer to the caller's own enumerator so the result can carry either it or an
// error; the object stays owned by `enumerator`.
CaptureResult<Com<IMMDeviceEnumerator>*> make_enumerator(Com<IMMDeviceEnumerator>& enumerator) {
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator.put_void());
    if (FAILED(hr)) return backend_error(hr);
    return &enumerator;
}

// GetId hands over CoTaskMem memory, which TaskMem frees after the copy into the wstring; any
// failure gives an empty id.
std::wstring device_id(IMMDevice* device) {
    TaskMem<wchar_t> id;
    if (FAILED(device->GetId(&id.pointer)) || !id.pointer) return {};
    return id.pointer;
}

// Only a non-null wide-string value counts; another type or a failed read gives no name.
// PropVariantClear runs on every path after PropVariantInit, freeing the string the store
// allocated.
std::optional<std::string> friendly_name(IMMDevice* device) {
    Com<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) return std::nullopt;
    PROPVARIANT value;
    PropVariantInit(&value);
    std::optional<std::string> name;
    if (SUCCEEDED(store->GetValue(friendly_name_key, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
        name = os::win::narrow(value.pwszVal);
    PropVariantClear(&value);
    return name;
}

// The active capture endpoint `id`, found again; device_not_available when it is gone or no
// longer active.
std::optional<CaptureError> find_device(const std::wstring& id, Com<IMMDevice>& device) {
    Com<IMMDeviceEnumerator> enumerator;
    auto made = make_enumerator(enumerator);
    if (!made.ok()) return made.error();
    HRESULT hr = enumerator->GetDevice(id.c_str(), device.put());
    if (FAILED(hr)) return device_error(hr);
    DWORD state = 0;
    hr = device->GetState(&state);
    if (FAILED(hr)) return device_error(hr);
    // GetDevice also finds disabled or unplugged endpoints, so the state is checked to keep the
    // rule that only active endpoints are used.
    if (state != DEVICE_STATE_ACTIVE) return CaptureError{CaptureErrorKind::device_not_available, {}};
    return std::nullopt;
}

std::optional<CaptureError> activate_client(IMMDevice* device, Com<IAudioClient>& client) {
    const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
    if (FAILED(hr)) return device_error(hr);
    return std::nullopt;
}

// The instant of the performance counter, which the audio client's capture positions
// also count in.
CaptureInstant counter_now() {
    // Read once, since the counter's frequency is fixed while the system runs; a zero would divide
    // by zero below, so it is kept at least 1.
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Split into whole seconds and a remainder before scaling, so rest * 1e9 stays within int64.
    // At 10 MHz a count of 25,000,000 gives 2 s and 5,000,000 ticks, which is 500,000,000 ns.
    const std::int64_t seconds = now.QuadPart / frequency;
    const std::int64_t rest = now.QuadPart % frequency;
    return CaptureInstant{seconds, static_cast<std::uint32_t>(rest * 1000000000ll / frequency)};
}

std::int64_t nanoseconds(CaptureInstant instant) { return instant.seconds * 1000000000ll + instant.nanoseconds; }

// Negative inputs clamp to zero so neither field is ever negative; 2,500,000,000 ns gives 2 s and
// 500,000,000 ns.
CaptureInstant instant_at(std::int64_t ns) {
    if (ns < 0) ns = 0;
    return CaptureInstant{ns / 1000000000ll, static_cast<std::uint32_t>(ns % 1000000000ll)};
}

// The wave format a stream of `config` asks the client for: the mix format itself when it
// is that configuration (so its channel mask and valid bits carry over), else an extensible
// descriptor of the configuration. Unsigned 16-bit samples are captured as signed ones.
std::vector<std::byte> stream_wave_format(const WAVEFORMATEX& mix, const CaptureConfig& config) {
    // The client is asked for I16 when U16 is wanted; deliver flips each sample's top bit
    // afterwards.
    const SampleFormat wire = config.format == SampleFormat::U16 ? SampleFormat::I16 : config.format;
    auto described = os::win::wave_capture_config(mix);
    if (described.ok() && described.value().format == wire && described.value().sample_rate == config.sample_rate &&
        described.value().channels == config.channels) {
        // A plain PCM descriptor's cbSize is ignored by the system, so only its base struct is
        // copied. Other tags copy the cbSize extra bytes that follow: an extensible mix with
        // cbSize 22 gives 18 + 22 = 40 bytes.
        const std::size_t size = sizeof(WAVEFORMATEX) + (mix.wFormatTag == WAVE_FORMAT_PCM ? 0 : mix.cbSize);
        std::vector<std::byte> bytes(size);
        std::memcpy(bytes.data(), &mix, size);
        return bytes;
    }
    WAVEFORMATEXTENSIBLE wanted{};
    // Only I16 uses 16 bits; I32 and F32 both use 32 and are told apart by the subformat.
    const WORD bits = wire == SampleFormat::I16 ? 16 : 32;
    wanted.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wanted.Format.nChannels = config.channels;
    wanted.Format.nSamplesPerSec = config.sample_rate;
    wanted.Format.wBitsPerSample = bits;
    // Worked: 2 channels of 32 bits at 48000 Hz give a block of 8 bytes and 384000 bytes per
    // second.
    wanted.Format.nBlockAlign = static_cast<WORD>(config.channels * bits / 8);
    wanted.Format.nAvgBytesPerSec = config.sample_rate * wanted.Format.nBlockAlign;
    wanted.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wanted.Samples.wValidBitsPerSample = bits;
    // Mono and stereo get their usual speaker positions; other channel counts get mask 0, which
    // leaves the layout unspecified.
    wanted.dwChannelMask = config.channels == 1   ? SPEAKER_FRONT_CENTER
                           : config.channels == 2 ? SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT
                                                  : 0;
    wanted.SubFormat = wire == SampleFormat::F32 ? float_subformat : pcm_subformat;
    std::vector<std::byte> bytes(sizeof wanted);
    std::memcpy(bytes.data(), &wanted, sizeof wanted);
    return bytes;
}

// A capture stream whose device work runs on one thread. open() starts that thread and waits for
// the client, start() signals it and waits for its answer, and the destructor sets stop_ and
// joins. phase_, guarded by mutex_ and announced through answered_, carries each answer back to
// the owner's thread.
class WasapiStream final : public CaptureStream {
public:
    WasapiStream(std::wstring id, CaptureConfig config, CaptureDataCallback on_data, CaptureErrorCallback on_error)
        : id_(std::move(id)), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

    // thread_ is joinable only once open() has created it. stop_ stays set, so it ends both the
    // wait for start_ and the capture loop, and the join returns after the client is stopped and
    // its COM objects released.
    ~WasapiStream() override {
        if (thread_.joinable()) {
            SetEvent(stop_.get());
            thread_.join();
        }
    }

    // Starts the capture thread and waits until it has opened the client (or failed to).
    std::optional<CaptureError> open() {
        // Created before the thread starts, since run() waits on all three. stop_ is manual-reset;
        // start_ and buffer_ready_ reset themselves when a wait takes them.
        stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        start_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        buffer_ready_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!stop_ || !start_ || !buffer_ready_)
            return CaptureError{CaptureErrorKind::backend_specific, os::win::last_error_text()};
        // std::thread reports a failure to start by throwing, so this is caught here and
        // build_stream returns an error instead of throwing.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception& e) {
            return CaptureError{CaptureErrorKind::backend_specific, e.what()};
        }
        std::unique_lock lock(mutex_);
        // On every path run() answers opened or failed before it can wait for start_, so this wait
        // always ends.
        answered_.wait(lock, [this] { return phase_ != Phase::opening; });
        if (phase_ == Phase::failed) return answer_;
        return std::nullopt;
    }

    // A second call while running succeeds at once, and a stream whose thread failed reports
    // device_not_available. phase_ becomes starting before the event is set, so the wait below
    // waits for run()'s next answer and not for the earlier opened.
    std::optional<CaptureError> start() override {
        std::unique_lock lock(mutex_);
        if (phase_ == Phase::running) return std::nullopt;
        if (phase_ != Phase::opened) return CaptureError{CaptureErrorKind::device_not_available, {}};
        phase_ = Phase::starting;
        SetEvent(start_.get());
        answered_.wait(lock, [this] { return phase_ != Phase::starting; });
        if (phase_ == Phase::running) return std::nullopt;
        return CaptureError{CaptureErrorKind::device_not_available, {}};
    }

private:
    enum class Phase { opening, opened, starting, running, failed };

    // phase_ and answer_ change together under mutex_, so a waiter never sees failed without its
    // error; the notify comes after the lock is released.
    void answer(Phase phase, std::optional<CaptureError> error = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            phase_ = phase;
            if (error) answer_ = std::move(*error);
        }
        answered_.notify_all();
    }

    // Errors after the stream runs have no waiting owner, so they go only to the optional error
    // callback.
    void fail(const CaptureError& error) {
        if (on_error_) on_error_(error);
    }

    // Capture thread.
    void run() {
        // Every COM object is made, used and released on this thread, within this apartment.
        ComScope com;
        if (!com.usable()) {
            answer(Phase::failed, backend_error(com.result()));
            return;
        }
        // Declared after com, so capture and client are released before ComScope uninitializes
        // COM.
        Com<IAudioClient> client;
        Com<IAudioCaptureClient> capture;
        if (auto error = open_client(client, capture)) {
            answer(Phase::failed, std::move(*error));
            return;
        }
        answer(Phase::opened);
        // Index 0 is stop_: WaitForMultipleObjects reports the lowest signalled index, so a stop
        // set together with start_ wins.
        const HANDLE waits[] = {stop_.get(), start_.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            // Stopped before starting (or the wait failed: a waiting start() then fails).
            answer(Phase::failed, CaptureError{CaptureErrorKind::device_not_available, {}});
            return;
        }
        const HRESULT hr = client->Start();
        if (FAILED(hr)) {
            answer(Phase::failed, device_error(hr));
            return;
        }
        // running is announced before the first packet, so start() returns while capture goes on
        // here.
        answer(Phase::running);
        capture_until_stopped(capture.get());
        // Reached after a stop or after the first failure, in both cases before the locals release
        // the client.
        client->Stop();
    }

    // Every failure returns before answer(opened), so an opened stream has client, capture, the
    // buffer event, wait_ms_ and bytes_per_sample_ all set.
    std::optional<CaptureError> open_client(Com<IAudioClient>& client, Com<IAudioCaptureClient>& capture) {
        Com<IMMDevice> device;
        if (auto error = find_device(id_, device)) return error;
        if (auto error = activate_client(device.get(), client)) return error;
        TaskMem<WAVEFORMATEX> mix;
        HRESULT hr = client->GetMixFormat(&mix.pointer);
        if (FAILED(hr) || !mix.pointer) return device_error(hr);
        const std::vector<std::byte> format = stream_wave_format(*mix.pointer, config_);
        const auto* wanted = reinterpret_cast<const WAVEFORMATEX*>(format.data());
        TaskMem<WAVEFORMATEX> closest;
        // In shared mode an inexact format gives S_FALSE with a closest match. That match is not
        // used (TaskMem only frees it), and the configuration is refused.
        hr = client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, wanted, &closest.pointer);
        if (hr == S_FALSE || hr == AUDCLNT_E_UNSUPPORTED_FORMAT)
            return CaptureError{CaptureErrorKind::stream_config_not_supported, {}};
        if (FAILED(hr)) return device_error(hr);
        // Event-driven shared mode with zero duration and periodicity lets the engine choose the
        // buffer; SetEventHandle must follow an Initialize made with the event flag.
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, wanted, nullptr);
        if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT) return CaptureError{CaptureErrorKind::stream_config_not_supported, {}};
        if (FAILED(hr)) return device_error(hr);
        hr = client->SetEventHandle(buffer_ready_.get());
        if (FAILED(hr)) return device_error(hr);
        REFERENCE_TIME period = 0;
        if (SUCCEEDED(client->GetDevicePeriod(&period, nullptr)) && period > 0)
            wait_ms_ = static_cast<DWORD>(std::clamp<REFERENCE_TIME>(period * 2 / 10000, 1, 100));
        // Bytes of one sample of one channel, used to size scratch_: 2 for I16 and for U16
        // (captured as I16), 4 otherwise.
        bytes_per_sample_ = wanted->wBitsPerSample / 8;
        hr = client->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
        if (FAILED(hr)) return device_error(hr);
        return std::nullopt;
    }

    // Hands packets to the data callback until the stop event or the first failure, which
    // it reports.
    void capture_until_stopped(IAudioCaptureClient* capture) {
        const HANDLE waits[] = {stop_.get(), buffer_ready_.get()};
        for (;;) {
            // A timeout falls through to read_packets like a buffer event, so data is still taken
            // if the event stays silent.
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, wait_ms_);
            if (woke == WAIT_OBJECT_0) return;
            if (woke == WAIT_FAILED) {
                fail(CaptureError{CaptureErrorKind::backend_specific, os::win::last_error_text()});
                return;
            }
            // The first failure is reported once and capture ends; run() then stops the client.
            if (const HRESULT hr = read_packets(capture); FAILED(hr)) {
                fail(device_error(hr));
                return;
            }
        }
    }

    HRESULT read_packets(IAudioCaptureClient* capture) {
        for (;;) {
            // Checked before each packet, so a stream being destroyed stops in the middle of
            // draining.
            if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return S_OK;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            UINT64 position = 0;
            UINT64 counter = 0;
            HRESULT hr = capture->GetBuffer(&data, &frames, &flags, &position, &counter);
            // AUDCLNT_S_BUFFER_EMPTY is a success code, so it must be tested before FAILED; it
            // means nothing is left until the next event.
            if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
            if (FAILED(hr)) return hr;
            if (frames > 0) deliver(data, frames, flags, counter);
            // Each GetBuffer that succeeded is paired with a ReleaseBuffer of the same frame
            // count, zero included, before the next GetBuffer.
            hr = capture->ReleaseBuffer(frames);
            if (FAILED(hr)) return hr;
            if (frames == 0) return S_OK;  // an empty packet: wait for the next event
        }
    }

    // Builds a block over the packet, or over scratch_ when samples must be made (silence) or
    // converted (U16). Packet memory is valid only until ReleaseBuffer, so on_data_ has to use the
    // block before it returns.
    void deliver(const BYTE* data, UINT32 frames, DWORD flags, UINT64 counter) {
        const CaptureInstant now = counter_now();
        const std::size_t n = static_cast<std::size_t>(frames) * config_.channels;
        // A silent packet's data is to be ignored, so silence is written into scratch_ in its
        // place.
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
        const bool convert = config_.format == SampleFormat::U16;
        if (silent || convert) {
            scratch_.resize(n * bytes_per_sample_);
            if (silent) {
                if (convert) {
                    auto* out = reinterpret_cast<std::uint16_t*>(scratch_.data());
                    // 0x8000 is the unsigned 16-bit midpoint, which is silence for U16 samples.
                    std::fill(out, out + n, std::uint16_t{0x8000});
                } else {
                    std::fill(scratch_.begin(), scratch_.end(), std::byte{0});
                }
            } else {
                // Signed 16-bit samples with the top bit inverted are the unsigned ones.
                std::memcpy(scratch_.data(), data, n * 2);
                auto* out = reinterpret_cast<std::uint16_t*>(scratch_.data());
                // Worked: signed -32768 (0x8000) becomes 0, 0 becomes 32768, and 32767 (0x7FFF)
                // becomes 65535.
                for (std::size_t i = 0; i < n; ++i) out[i] ^= 0x8000;
            }
            data = reinterpret_cast<const BYTE*>(scratch_.data());
        }
        // The counter position is in 100-ns units of the performance counter; without a
        // usable one the first frame is taken as captured one block before now.
        std::int64_t captured = static_cast<std::int64_t>(counter) * 100;
        // Worked fallback: 480 frames at 48000 Hz put the first frame 10,000,000 ns before now. A
        // counter position later than now is treated as unusable too.
        if ((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0 || counter == 0 || captured > nanoseconds(now)) {
            const std::uint64_t rate = config_.sample_rate ? config_.sample_rate : 1;
            captured = nanoseconds(now) - static_cast<std::int64_t>(frames * 1000000000ull / rate);
        }
        CaptureBlock block{{}, now, instant_at(captured)};
        // The span's type follows the asked format; build_stream accepts only four formats, so F32
        // is the only one left for default.
        switch (config_.format) {
            case SampleFormat::I16: block.samples = std::span(reinterpret_cast<const std::int16_t*>(data), n); break;
            case SampleFormat::I32: block.samples = std::span(reinterpret_cast<const std::int32_t*>(data), n); break;
            case SampleFormat::U16: block.samples = std::span(reinterpret_cast<const std::uint16_t*>(data), n); break;
            default: block.samples = std::span(reinterpret_cast<const float*>(data), n); break;
        }
        on_data_(block);
    }

    std::wstring id_;
    CaptureConfig config_;
    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    Handle stop_;          // manual reset: the stream is being destroyed
    Handle start_;         // the owner asks the thread to start the client
    Handle buffer_ready_;  // the client's buffer event
    // The fallback wait of capture_until_stopped, replaced in open_client by twice the device
    // period.
    DWORD wait_ms_ = 20;
    std::size_t bytes_per_sample_ = 2;
    // Reused across packets; resize never gives capacity back, so steady capture stops allocating
    // after the first silent or U16 packet.
    std::vector<std::byte> scratch_;
    std::mutex mutex_;
    std::condition_variable answered_;
    // Written only under mutex_; opening until run() first answers, and failed is final.
    Phase phase_ = Phase::opening;
    // Meaningful only while phase_ is failed.
    CaptureError answer_;
    std::thread thread_;
};

// Keeps only the id and the name read at enumeration. Every request finds the device again, so an
// endpoint object outlives an unplugged device and then answers device_not_available.
class WasapiEndpoint final : public CaptureEndpoint {
public:
    WasapiEndpoint(std::wstring id, std::optional<std::string> name) : id_(std::move(id)), name_(std::move(name)) {}

    // The name read at enumeration; it is not read again.
    std::optional<std::string> name() override { return name_; }

    CaptureResult<CaptureConfig> default_config() override {
        ComScope com;
        if (!com.usable()) return backend_error(com.result());
        Com<IMMDevice> device;
        if (auto error = find_device(id_, device)) return *error;
        Com<IMMEndpoint> endpoint;
        EDataFlow flow = eCapture;
        // A device whose data flow cannot be read is taken as capture; only an endpoint known to
        // be another flow is refused.
        if (SUCCEEDED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.put_void())) &&
            SUCCEEDED(endpoint->GetDataFlow(&flow)) && flow != eCapture)
            return CaptureError{CaptureErrorKind::stream_type_not_supported, {}};
        Com<IAudioClient> client;
        if (auto error = activate_client(device.get(), client)) return *error;
        TaskMem<WAVEFORMATEX> mix;
        const HRESULT hr = client->GetMixFormat(&mix.pointer);
        if (FAILED(hr) || !mix.pointer) return device_error(hr);
        // The mix format converted; a mix that no capture configuration can describe gives that
        // conversion's error.
        return os::win::wave_capture_config(*mix.pointer);
    }

    CaptureResult<std::unique_ptr<CaptureStream>> build_stream(const CaptureConfig& config,
                                                               CaptureDataCallback on_data,
                                                               CaptureErrorCallback on_error) override {
        // Checked before any thread or COM work; on_error may be empty.
        const bool known = config.format == SampleFormat::I16 || config.format == SampleFormat::I32 ||
                           config.format == SampleFormat::U16 || config.format == SampleFormat::F32;
        if (!known || config.channels == 0 || config.sample_rate == 0 || !on_data)
            return CaptureError{CaptureErrorKind::invalid_argument, {}};
        std::unique_ptr<WasapiStream> stream;
        try {
            stream = std::make_unique<WasapiStream>(id_, config, std::move(on_data), std::move(on_error));
        } catch (const std::bad_alloc&) {
            return backend_error(E_OUTOFMEMORY);
        }
        // Blocks until the capture thread has opened the client. On failure the stream is
        // destroyed here, and its destructor joins the thread that already ended.
        if (auto error = stream->open()) return *error;
        return std::unique_ptr<CaptureStream>(std::move(stream));
    }

private:
    std::wstring id_;
    std::optional<std::string> name_;
};

class WasapiDevices final : public CaptureDevices {
public:
    // Each call makes its own COM scope, so it may run on any thread; the endpoints returned hold
    // no COM object.
    CaptureResult<std::vector<std::unique_ptr<CaptureEndpoint>>> endpoints() override {
        ComScope com;
        if (!com.usable()) return backend_error(com.result());
        Com<IMMDeviceEnumerator> enumerator;
        auto made = make_enumerator(enumerator);
        if (!made.ok()) return made.error();
        Com<IMMDeviceCollection> collection;
        HRESULT hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put());
        if (FAILED(hr)) return backend_error(hr);
        UINT count = 0;
        hr = collection->GetCount(&count);
        if (FAILED(hr)) return backend_error(hr);
        std::vector<std::unique_ptr<CaptureEndpoint>> found;
        // One failed Item fails the whole list rather than skipping that device.
        for (UINT i = 0; i < count; ++i) {
            Com<IMMDevice> device;
            hr = collection->Item(i, device.put());
            if (FAILED(hr)) return backend_error(hr);
            // An id or name that cannot be read gives an empty id or no name, not an error.
            found.push_back(std::make_unique<WasapiEndpoint>(device_id(device.get()), friendly_name(device.get())));
        }
        return found;
    }

    // The default capture endpoint of the console role; none when the system has none.
    CaptureResult<std::unique_ptr<CaptureEndpoint>> default_endpoint() override {
        ComScope com;
        if (!com.usable()) return backend_error(com.result());
        Com<IMMDeviceEnumerator> enumerator;
        auto made = make_enumerator(enumerator);
        if (!made.ok()) return made.error();
        Com<IMMDevice> device;
        const HRESULT hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.put());
        if (hr == not_found) return std::unique_ptr<CaptureEndpoint>();
        if (FAILED(hr)) return backend_error(hr);
        return std::unique_ptr<CaptureEndpoint>(
            std::make_unique<WasapiEndpoint>(device_id(device.get()), friendly_name(device.get())));
    }
};

}  // namespace

namespace os::win {

// Reads the tag and bit depth and, for an extensible descriptor long enough to hold one, the
// subformat. A shorter extensible descriptor keeps subformat other instead of being read past its
// cbSize.
MixFormat describe_wave_format(const WAVEFORMATEX& format) {
    MixFormat mix;
    mix.bits = format.wBitsPerSample;
    switch (format.wFormatTag) {
        case WAVE_FORMAT_PCM: mix.tag = MixFormat::Tag::pcm; break;
        case WAVE_FORMAT_IEEE_FLOAT: mix.tag = MixFormat::Tag::ieee_float; break;
        case WAVE_FORMAT_EXTENSIBLE: mix.tag = MixFormat::Tag::extensible; break;
        default: mix.tag = MixFormat::Tag::other; break;
    }
    mix.subformat = MixFormat::Sub::other;
    constexpr std::size_t extension = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // The extension is 22 bytes, so a descriptor whose cbSize is below 22 is never cast to the
    // extensible layout.
    if (mix.tag == MixFormat::Tag::extensible && format.cbSize >= extension) {
        const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat;
        if (IsEqualGUID(sub, pcm_subformat))
            mix.subformat = MixFormat::Sub::pcm;
        else if (IsEqualGUID(sub, float_subformat))
            mix.subformat = MixFormat::Sub::ieee_float;
    }
    return mix;
}

// Zero channels or a zero rate are refused even with a known sample format, since build_stream
// would reject such a configuration.
CaptureResult<CaptureConfig> wave_capture_config(const WAVEFORMATEX& format) {
    auto sample = mix_sample_format(describe_wave_format(format));
    if (!sample.ok()) return sample.error();
    if (format.nChannels == 0 || format.nSamplesPerSec == 0)
        return CaptureError{CaptureErrorKind::stream_type_not_supported, {}};
    return CaptureConfig{static_cast<std::uint32_t>(format.nSamplesPerSec), format.nChannels, sample.value()};
}

}  // namespace os::win

// One process-wide instance, made on first use; it has no members, so callers on any thread share
// it.
CaptureDevices& system_capture_devices() {
    static WasapiDevices devices;
    return devices;
}

}  // namespace tarsel
