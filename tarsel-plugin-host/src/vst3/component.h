// Our own declarations of the VST3 component side: the component, its audio processor, the
// edit controller, MIDI mapping, connection points and messages, and the records they pass
// (buses, events, process setup, process context, process data, parameters). Layouts are
// those of the published interface on 64-bit systems, pinned by static_asserts.
#pragma once

#include "vst3/base.h"

namespace tarsel::vst3 {

using ParamID = uint32;
using ParamValue = double;
using SpeakerArrangement = uint64;
using Sample32 = float;
using Sample64 = double;
using TSamples = int64;
using TQuarterNotes = double;
using CtrlNumber = int16;
using AttrID = const char8*;

// These values cross the interface as int32 arguments and fields, so each enum fixes int32 as its
// underlying type.
enum MediaTypes : int32 { kAudio = 0, kEvent = 1 };
enum BusDirections : int32 { kInput = 0, kOutput = 1 };
enum BusTypes : int32 { kMain = 0, kAux = 1 };
// IoModes values go to IComponent::setIoMode. ProcessModes values go into the processMode fields
// of ProcessSetup and ProcessData.
enum IoModes : int32 { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };
enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
// This value also decides which member of the AudioBusBuffers union a processor reads.
enum SymbolicSampleSizes : int32 { kSample32 = 0, kSample64 = 1 };

namespace speaker {
// Arrangements are bit masks. kStereo sets bits 0 and 1, while kMono is bit 19 alone, so a mono
// arrangement is not a subset of stereo.
inline constexpr SpeakerArrangement kEmpty = 0;
inline constexpr SpeakerArrangement kMono = 1ull << 19;
inline constexpr SpeakerArrangement kStereo = 0x3;
}  // namespace speaker

// Flags of IComponentHandler::restartComponent.
enum RestartFlags : int32 {
    kReloadComponent = 1 << 0,
    kIoChanged = 1 << 1,
    kParamValuesChanged = 1 << 2,
    kLatencyChanged = 1 << 3,
    kParamTitlesChanged = 1 << 4,
    kMidiCCAssignmentChanged = 1 << 5,
    kNoteExpressionChanged = 1 << 6,
    kIoTitlesChanged = 1 << 7,
    kPrefetchableSupportChanged = 1 << 8,
    kRoutingInfoChanged = 1 << 9,
    kKeyswitchChanged = 1 << 10,
};

// The MIDI controller number of the sustain pedal.
inline constexpr CtrlNumber kCtrlSustainOnOff = 64;

// Filled by IComponent::getBusInfo; `flags` holds BusFlags bits.
struct BusInfo {
    enum BusFlags : uint32 { kDefaultActive = 1 << 0, kIsControlVoltage = 1 << 1 };
    int32 mediaType;
    int32 direction;
    int32 channelCount;
    String128 name;
    int32 busType;
    uint32 flags;
};
// 3 × 4 bytes, then a 256-byte name of 128 UTF-16 units, gives busType at 268 and flags at 272,
// for 276 bytes in all.
static_assert(sizeof(BusInfo) == 276);
static_assert(offsetof(BusInfo, channelCount) == 8 && offsetof(BusInfo, name) == 12);
static_assert(offsetof(BusInfo, busType) == 268 && offsetof(BusInfo, flags) == 272);

// Passed by reference to IComponent::getRoutingInfo, once for the input side and once for the
// output side.
struct RoutingInfo {
    int32 mediaType;
    int32 busIndex;
    int32 channel;
};
static_assert(sizeof(RoutingInfo) == 12);

// 2 + 2 + 4 + 4 + 4 + 4 = 20 bytes. The note-off record below orders its fields differently, with
// tuning last, so neither record can be read through the other.
struct NoteOnEvent {
    int16 channel;
    int16 pitch;
    float tuning;
    float velocity;
    int32 length;
    int32 noteId;
};
struct NoteOffEvent {
    int16 channel;
    int16 pitch;
    float velocity;
    int32 noteId;
    float tuning;
};
// With its pointer, this record is 16 bytes on a 64-bit system.
struct DataEvent {
    uint32 size;
    uint32 type;
    const uint8* bytes;
};
struct PolyPressureEvent {
    int16 channel;
    int16 pitch;
    float pressure;
    int32 noteId;
};
// The double at offset 8 gives the record, and so Event's union, 8-byte alignment.
struct NoteExpressionValueEvent {
    uint32 typeId;
    int32 noteId;
    double value;
};
// Three 32-bit words, 4 padding bytes and a pointer make 24 bytes, the largest member of Event's
// union.
struct NoteExpressionTextEvent {
    uint32 typeId;
    int32 noteId;
    uint32 textLen;
    const TChar* text;
};
struct ChordEvent {
    int16 root;
    int16 bassNote;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};
struct ScaleEvent {
    int16 root;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};
struct LegacyMIDICCOutEvent {
    uint8 controlNumber;
    int8 channel;
    int8 value;
    int8 value2;
};

// A tagged union: `type` holds an EventTypes value and selects which union member is meaningful.
struct Event {
    enum EventFlags : uint16 { kIsLive = 1 << 0 };
    enum EventTypes : uint16 {
        kNoteOnEvent = 0,
        kNoteOffEvent = 1,
        kDataEvent = 2,
        kPolyPressureEvent = 3,
        kNoteExpressionValueEvent = 4,
        kNoteExpressionTextEvent = 5,
        kChordEvent = 6,
        kScaleEvent = 7,
        // The last number a uint16 type field can hold, well apart from the small event kinds.
        kLegacyMIDICCOutEvent = 65535,
    };
    int32 busIndex;
    // The event's frame position within the current block.
    int32 sampleOffset;
    TQuarterNotes ppqPosition;
    uint16 flags;
    uint16 type;
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        DataEvent data;
        PolyPressureEvent polyPressure;
        NoteExpressionValueEvent noteExpressionValue;
        NoteExpressionTextEvent noteExpressionText;
        ChordEvent chord;
        ScaleEvent scale;
        LegacyMIDICCOutEvent midiCCOut;
    };
};
static_assert(sizeof(NoteOnEvent) == 20 && sizeof(NoteOffEvent) == 16);
// A 20-byte header padded to 24 for the 8-aligned union, plus 24 bytes for the largest member,
// gives 48.
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, sampleOffset) == 4 && offsetof(Event, ppqPosition) == 8);
static_assert(offsetof(Event, flags) == 16 && offsetof(Event, type) == 18);
static_assert(offsetof(Event, noteOn) == 24);

// Handed to IAudioProcessor::setupProcessing. Three int32 fields and 4 padding bytes put
// sampleRate at 16, for 24 bytes in all.
struct ProcessSetup {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 maxSamplesPerBlock;
    double sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);

struct Chord {
    uint8 keyNote;
    uint8 rootNote;
    int16 chordMask;
};
struct FrameRate {
    uint32 framesPerSecond;
    uint32 flags;
};

// `state` combines the play-state bits with bits marking which of the fields below hold values.
struct ProcessContext {
    enum StatesAndFlags : uint32 {
        kPlaying = 1 << 1,
        kCycleActive = 1 << 2,
        kRecording = 1 << 3,
        kSystemTimeValid = 1 << 8,
        kProjectTimeMusicValid = 1 << 9,
        kTempoValid = 1 << 10,
        kBarPositionValid = 1 << 11,
        kCycleValid = 1 << 12,
        kTimeSigValid = 1 << 13,
        kSmpteValid = 1 << 14,
        kClockValid = 1 << 15,
        kContTimeValid = 1 << 17,
        kChordValid = 1 << 18,
    };
    uint32 state;
    double sampleRate;
    TSamples projectTimeSamples;
    int64 systemTime;
    TSamples continousTimeSamples;
    TQuarterNotes projectTimeMusic;
    TQuarterNotes barPositionMusic;
    TQuarterNotes cycleStartMusic;
    TQuarterNotes cycleEndMusic;
    double tempo;
    int32 timeSigNumerator;
    int32 timeSigDenominator;
    Chord chord;
    int32 smpteOffsetSubframes;
    FrameRate frameRate;
    int32 samplesToNextClock;
};
// Eight 8-byte fields run from offset 8 to tempo at 72. Two int32 fields follow, then chord at 88,
// the subframe offset at 92, frameRate at 96 and samplesToNextClock at 104. The size is padded to
// 112 for 8-byte alignment.
static_assert(sizeof(ProcessContext) == 112);
static_assert(offsetof(ProcessContext, sampleRate) == 8 && offsetof(ProcessContext, projectTimeSamples) == 16);
static_assert(offsetof(ProcessContext, continousTimeSamples) == 32);
static_assert(offsetof(ProcessContext, projectTimeMusic) == 40 && offsetof(ProcessContext, tempo) == 72);
static_assert(offsetof(ProcessContext, timeSigNumerator) == 80 && offsetof(ProcessContext, chord) == 88);
static_assert(offsetof(ProcessContext, frameRate) == 96 && offsetof(ProcessContext, samplesToNextClock) == 104);

// numChannels at 0, 4 padding bytes, silenceFlags at 8 and the channel pointer array at 16.
struct AudioBusBuffers {
    int32 numChannels;
    uint64 silenceFlags;
    // Which pointer is valid follows the symbolicSampleSize of the ProcessData holding this bus.
    union {
        Sample32** channelBuffers32;
        Sample64** channelBuffers64;
    };
};
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, channelBuffers32) == 16);

// Declared ahead so that ProcessData can hold pointers to interfaces defined further down.
class IParameterChanges;
class IEventList;

// Five int32 fields take 20 bytes, padded to 24. Seven pointers then follow at 8-byte steps, which
// puts processContext at 72 and makes 80 bytes.
struct ProcessData {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 numSamples;
    int32 numInputs;
    int32 numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    ProcessContext* processContext;
};
static_assert(sizeof(ProcessData) == 80);
static_assert(offsetof(ProcessData, inputs) == 24 && offsetof(ProcessData, inputParameterChanges) == 40);
static_assert(offsetof(ProcessData, inputEvents) == 56 && offsetof(ProcessData, processContext) == 72);

// The id takes 4 bytes and three 256-byte strings take 768, which puts stepCount at 772. The
// double is aligned up to 776, and unitId and flags follow at 784 and 788, for 792 bytes.
struct ParameterInfo {
    enum ParameterFlags : int32 {
        kNoFlags = 0,
        kCanAutomate = 1 << 0,
        kIsReadOnly = 1 << 1,
        kIsWrapAround = 1 << 2,
        kIsList = 1 << 3,
        kIsHidden = 1 << 4,
        kIsProgramChange = 1 << 15,
        kIsBypass = 1 << 16,
    };
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    int32 stepCount;
    ParamValue defaultNormalizedValue;
    int32 unitId;
    int32 flags;
};
static_assert(sizeof(ParameterInfo) == 792);
static_assert(offsetof(ParameterInfo, stepCount) == 772 && offsetof(ParameterInfo, defaultNormalizedValue) == 776);

// Virtual functions are declared in table-slot order, after FUnknown's three slots. Reordering,
// inserting or removing one shifts every later slot and breaks calls across the ABI.
class IEventList : public FUnknown {
public:
    virtual int32 TARSEL_VST_CALL getEventCount() = 0;
    // Fills the caller's Event; the index runs from 0 to getEventCount() - 1.
    virtual tresult TARSEL_VST_CALL getEvent(int32 index, Event& e) = 0;
    virtual tresult TARSEL_VST_CALL addEvent(Event& e) = 0;
    static constexpr Uid iid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);

protected:
    // Protected, so no interface pointer can be deleted; lifetime goes through addRef and release.
    ~IEventList() = default;
};

class IParamValueQueue : public FUnknown {
public:
    virtual ParamID TARSEL_VST_CALL getParameterId() = 0;
    virtual int32 TARSEL_VST_CALL getPointCount() = 0;
    // Each point pairs a frame offset within the block with a value.
    virtual tresult TARSEL_VST_CALL getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
    virtual tresult TARSEL_VST_CALL addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;
    static constexpr Uid iid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);

protected:
    ~IParamValueQueue() = default;
};

class IParameterChanges : public FUnknown {
public:
    virtual int32 TARSEL_VST_CALL getParameterCount() = 0;
    virtual IParamValueQueue* TARSEL_VST_CALL getParameterData(int32 index) = 0;
    // Returns the queue for `id` and reports its position through `index`.
    virtual IParamValueQueue* TARSEL_VST_CALL addParameterData(const ParamID& id, int32& index) = 0;
    static constexpr Uid iid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);

protected:
    ~IParameterChanges() = default;
};

class IComponent : public IPluginBase {
public:
    // Writes 16 bytes into classId.
    virtual tresult TARSEL_VST_CALL getControllerClassId(TUID classId) = 0;
    virtual tresult TARSEL_VST_CALL setIoMode(int32 mode) = 0;
    virtual int32 TARSEL_VST_CALL getBusCount(int32 type, int32 dir) = 0;
    virtual tresult TARSEL_VST_CALL getBusInfo(int32 type, int32 dir, int32 index, BusInfo& bus) = 0;
    virtual tresult TARSEL_VST_CALL getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
    virtual tresult TARSEL_VST_CALL activateBus(int32 type, int32 dir, int32 index, TBool state) = 0;
    virtual tresult TARSEL_VST_CALL setActive(TBool state) = 0;
    virtual tresult TARSEL_VST_CALL setState(IBStream* state) = 0;
    virtual tresult TARSEL_VST_CALL getState(IBStream* state) = 0;
    static constexpr Uid iid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);

protected:
    ~IComponent() = default;
};

// Derives from FUnknown rather than IPluginBase, so it is reached from a component through
// queryInterface with this iid.
class IAudioProcessor : public FUnknown {
public:
    // Takes one SpeakerArrangement per bus, numIns for the inputs and numOuts for the outputs.
    virtual tresult TARSEL_VST_CALL setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                       SpeakerArrangement* outputs, int32 numOuts) = 0;
    virtual tresult TARSEL_VST_CALL getBusArrangement(int32 dir, int32 index, SpeakerArrangement& arr) = 0;
    virtual tresult TARSEL_VST_CALL canProcessSampleSize(int32 symbolicSampleSize) = 0;
    virtual uint32 TARSEL_VST_CALL getLatencySamples() = 0;
    virtual tresult TARSEL_VST_CALL setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult TARSEL_VST_CALL setProcessing(TBool state) = 0;
    virtual tresult TARSEL_VST_CALL process(ProcessData& data) = 0;
    virtual uint32 TARSEL_VST_CALL getTailSamples() = 0;
    static constexpr Uid iid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);

protected:
    ~IAudioProcessor() = default;
};

// Implemented on the host side and handed to the controller through setComponentHandler.
class IComponentHandler : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL beginEdit(ParamID id) = 0;
    virtual tresult TARSEL_VST_CALL performEdit(ParamID id, ParamValue valueNormalized) = 0;
    virtual tresult TARSEL_VST_CALL endEdit(ParamID id) = 0;
    virtual tresult TARSEL_VST_CALL restartComponent(int32 flags) = 0;
    static constexpr Uid iid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);

protected:
    ~IComponentHandler() = default;
};

class IPlugView;

class IEditController : public IPluginBase {
public:
    virtual tresult TARSEL_VST_CALL setComponentState(IBStream* state) = 0;
    virtual tresult TARSEL_VST_CALL setState(IBStream* state) = 0;
    virtual tresult TARSEL_VST_CALL getState(IBStream* state) = 0;
    virtual int32 TARSEL_VST_CALL getParameterCount() = 0;
    virtual tresult TARSEL_VST_CALL getParameterInfo(int32 paramIndex, ParameterInfo& info) = 0;
    // The String128 parameter decays to a TChar pointer to a 128-unit buffer.
    virtual tresult TARSEL_VST_CALL getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                                          String128 string) = 0;
    virtual tresult TARSEL_VST_CALL getParamValueByString(ParamID id, TChar* string,
                                                          ParamValue& valueNormalized) = 0;
    virtual ParamValue TARSEL_VST_CALL normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
    virtual ParamValue TARSEL_VST_CALL plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
    virtual ParamValue TARSEL_VST_CALL getParamNormalized(ParamID id) = 0;
    virtual tresult TARSEL_VST_CALL setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult TARSEL_VST_CALL setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* TARSEL_VST_CALL createView(FIDString name) = 0;
    static constexpr Uid iid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);

protected:
    ~IEditController() = default;
};

class IMidiMapping : public FUnknown {
public:
    // Maps a controller number on a bus and channel, such as kCtrlSustainOnOff, to a ParamID
    // written through `id`.
    virtual tresult TARSEL_VST_CALL getMidiControllerAssignment(int32 busIndex, int16 channel,
                                                                CtrlNumber midiControllerNumber,
                                                                ParamID& id) = 0;
    static constexpr Uid iid = make_uid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);

protected:
    ~IMidiMapping() = default;
};

class IAttributeList : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL setInt(AttrID id, int64 value) = 0;
    virtual tresult TARSEL_VST_CALL getInt(AttrID id, int64& value) = 0;
    virtual tresult TARSEL_VST_CALL setFloat(AttrID id, double value) = 0;
    virtual tresult TARSEL_VST_CALL getFloat(AttrID id, double& value) = 0;
    virtual tresult TARSEL_VST_CALL setString(AttrID id, const TChar* string) = 0;
    // The size is in bytes, not characters: a 128-unit TChar buffer is passed as 256.
    virtual tresult TARSEL_VST_CALL getString(AttrID id, TChar* string, uint32 sizeInBytes) = 0;
    virtual tresult TARSEL_VST_CALL setBinary(AttrID id, const void* data, uint32 sizeInBytes) = 0;
    // Returns the data pointer and its size through the references.
    virtual tresult TARSEL_VST_CALL getBinary(AttrID id, const void*& data, uint32& sizeInBytes) = 0;
    static constexpr Uid iid = make_uid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);

protected:
    ~IAttributeList() = default;
};

class IMessage : public FUnknown {
public:
    virtual FIDString TARSEL_VST_CALL getMessageID() = 0;
    virtual void TARSEL_VST_CALL setMessageID(FIDString id) = 0;
    virtual IAttributeList* TARSEL_VST_CALL getAttributes() = 0;
    static constexpr Uid iid = make_uid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);

protected:
    ~IMessage() = default;
};

class IConnectionPoint : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL connect(IConnectionPoint* other) = 0;
    virtual tresult TARSEL_VST_CALL disconnect(IConnectionPoint* other) = 0;
    // Delivers an IMessage, which carries an id and an attribute list, to the connected point.
    virtual tresult TARSEL_VST_CALL notify(IMessage* message) = 0;
    static constexpr Uid iid = make_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);

protected:
    ~IConnectionPoint() = default;
};

class IHostApplication : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL getName(String128 name) = 0;
    // Unlike IPluginFactory::createInstance, the ids here are TUID arrays rather than FIDString
    // pointers.
    virtual tresult TARSEL_VST_CALL createInstance(TUID cid, TUID iid, void** obj) = 0;
    static constexpr Uid iid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);

protected:
    ~IHostApplication() = default;
};

}  // namespace tarsel::vst3
