// Windows realisation of the MIDI-device layer, on WinMM directly. A port record is the
// device's product name and its device interface path; ports are found again by both,
// since device indexes shift when devices come and go.
#include "os/windows/midi_winmm.h"

#include <optional>
#include <string>
#include <vector>

#include "os/midi.h"
#include "os/windows/win.h"

#include <mmsystem.h>

// Driver messages that ask a device for its interface path (size in bytes first, then the
// NUL-terminated UTF-16 text); not every MinGW mmsystem.h has them.
#ifndef DRV_QUERYDEVICEINTERFACE
#define DRV_QUERYDEVICEINTERFACE (DRV_RESERVED + 12)
#endif
#ifndef DRV_QUERYDEVICEINTERFACESIZE
#define DRV_QUERYDEVICEINTERFACESIZE (DRV_RESERVED + 13)
#endif

namespace tarsel {

namespace {

using os::win::narrow;

// The interface path of device `index`, or nothing when the driver cannot say. `Handle` is
// HMIDIIN or HMIDIOUT; WinMM takes a device index in its place for these messages.
template <class Handle, class Message>
std::optional<std::string> interface_path(UINT index, Message message) {
    Handle device = reinterpret_cast<Handle>(static_cast<UINT_PTR>(index));
    ULONG size = 0;
    if (message(device, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0) !=
        MMSYSERR_NOERROR)
        return std::nullopt;
    if (size == 0) return std::string();
    std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, L'\0');
    if (message(device, DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(text.data()), size) !=
        MMSYSERR_NOERROR)
        return std::nullopt;
    return narrow(winmm::up_to_nul(text.data(), size / sizeof(WCHAR)));
}

std::optional<MidiPortRecord> input_record(UINT index) {
    MIDIINCAPSW caps{};
    if (midiInGetDevCapsW(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
    auto path = interface_path<HMIDIIN>(index, midiInMessage);
    if (!path) return std::nullopt;
    return MidiPortRecord{narrow(winmm::up_to_nul(caps.szPname, MAXPNAMELEN)), std::move(*path)};
}

std::optional<MidiPortRecord> output_record(UINT index) {
    MIDIOUTCAPSW caps{};
    if (midiOutGetDevCapsW(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
    auto path = interface_path<HMIDIOUT>(index, midiOutMessage);
    if (!path) return std::nullopt;
    return MidiPortRecord{narrow(winmm::up_to_nul(caps.szPname, MAXPNAMELEN)), std::move(*path)};
}

// Every device whose record can be read, in index order.
template <class Read>
std::vector<MidiPortRecord> records(UINT count, Read read) {
    std::vector<MidiPortRecord> ports;
    for (UINT index = 0; index < count; ++index)
        if (auto record = read(index)) ports.push_back(std::move(*record));
    return ports;
}

// The first index now listed with the record's name and path.
template <class Read>
std::optional<UINT> find_port(UINT count, Read read, const MidiPortRecord& port) {
    for (UINT index = 0; index < count; ++index) {
        auto record = read(index);
        if (record && *record == port) return index;
    }
    return std::nullopt;
}

MidiWrite write_result(MMRESULT result) {
    if (result == MMSYSERR_NOERROR) return MidiWrite::ok;
    return result == MIDIERR_NOTREADY ? MidiWrite::not_ready : MidiWrite::failed;
}

class WinMmInputPort final : public MidiInputPort {
public:
    explicit WinMmInputPort(MidiMessageCallback on_message) : on_message_(std::move(on_message)) {}

    // Stopping, resetting and closing end WinMM's deliveries; a callback that was already
    // running holds the lock shared, so taking it exclusively waits for that one to return
    // before the callback is released.
    ~WinMmInputPort() override {
        if (device_) {
            midiInStop(device_);
            midiInReset(device_);
            midiInClose(device_);
        }
        AcquireSRWLockExclusive(&lock_);
        closed_ = true;
        ReleaseSRWLockExclusive(&lock_);
    }

    bool open(UINT index) {
        HMIDIIN device = nullptr;
        if (midiInOpen(&device, index, reinterpret_cast<DWORD_PTR>(&WinMmInputPort::received),
                       reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
            return false;
        device_ = device;
        return midiInStart(device_) == MMSYSERR_NOERROR;
    }

private:
    // On WinMM's callback thread. Only short messages are delivered: no buffers are ever
    // given for system-exclusive data, and the driver's time stamp is not used.
    static void CALLBACK received(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR word, DWORD_PTR) {
        if (message != MIM_DATA) return;
        auto* self = reinterpret_cast<WinMmInputPort*>(instance);
        AcquireSRWLockShared(&self->lock_);
        if (!self->closed_) winmm::deliver_short_message(word, self->on_message_);
        ReleaseSRWLockShared(&self->lock_);
    }

    MidiMessageCallback on_message_;
    HMIDIIN device_ = nullptr;
    SRWLOCK lock_ = SRWLOCK_INIT;
    bool closed_ = false;
};

class WinMmOutputPort final : public MidiOutputPort {
public:
    ~WinMmOutputPort() override {
        if (!device_) return;
        midiOutReset(device_);
        midiOutClose(device_);
    }

    bool open(UINT index) {
        HMIDIOUT device = nullptr;
        if (midiOutOpen(&device, index, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return false;
        device_ = device;
        return true;
    }

    MidiWrite write(const MidiBytes& bytes) override {
        if (bytes[0] == 0xF0) return write_result(write_long(bytes));
        return write_result(midiOutShortMsg(device_, winmm::short_message(bytes)));
    }

private:
    // The driver may play a long message after midiOutLongMsg has returned; the buffer is
    // ours again once it can be unprepared. A driver that never finishes is reset, which
    // hands every buffer back.
    MMRESULT write_long(const MidiBytes& bytes) {
        char data[3] = {char(bytes[0]), char(bytes[1]), char(bytes[2])};
        MIDIHDR header{};
        header.lpData = data;
        header.dwBufferLength = sizeof data;
        header.dwBytesRecorded = sizeof data;
        MMRESULT result = midiOutPrepareHeader(device_, &header, sizeof header);
        if (result != MMSYSERR_NOERROR) return result;
        result = midiOutLongMsg(device_, &header, sizeof header);
        for (int waited = 0; midiOutUnprepareHeader(device_, &header, sizeof header) == MIDIERR_STILLPLAYING;
             ++waited) {
            if (waited == 2000) midiOutReset(device_);
            Sleep(1);
        }
        return result;
    }

    HMIDIOUT device_ = nullptr;
};

class WinMmDevices final : public MidiDevices {
public:
    std::vector<MidiPortRecord> input_ports() override { return records(midiInGetNumDevs(), input_record); }
    std::vector<MidiPortRecord> output_ports() override { return records(midiOutGetNumDevs(), output_record); }

    std::unique_ptr<MidiInputPort> open_input(const MidiPortRecord& port, MidiMessageCallback on_message) override {
        auto index = find_port(midiInGetNumDevs(), input_record, port);
        if (!index) return nullptr;
        auto opened = std::make_unique<WinMmInputPort>(std::move(on_message));
        if (!opened->open(*index)) return nullptr;
        return opened;
    }

    std::unique_ptr<MidiOutputPort> open_output(const MidiPortRecord& port) override {
        auto index = find_port(midiOutGetNumDevs(), output_record, port);
        if (!index) return nullptr;
        auto opened = std::make_unique<WinMmOutputPort>();
        if (!opened->open(*index)) return nullptr;
        return opened;
    }
};

}  // namespace

MidiDevices& system_midi_devices() {
    static WinMmDevices devices;
    return devices;
}

// WinMM is the only backend here.
void set_midi_backend(MidiBackend) {}

}  // namespace tarsel
