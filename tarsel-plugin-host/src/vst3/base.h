// Our own declarations of the VST3 base interfaces (FUnknown, IPluginBase, IBStream, the
// plug-in factories) and of the ABI facts they rest on: interface ids with their byte order
// per platform, result codes per platform, the calling convention and the factory records.
// Written from the interface's published facts; layouts are pinned by static_asserts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define TARSEL_VST_CALL __stdcall
#else
#define TARSEL_VST_CALL
#endif

namespace tarsel::vst3 {

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using tresult = int32;
using TBool = uint8;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using String128 = TChar[128];
using FIDString = const char8*;
// A 16-byte interface or class id as it crosses the ABI.
using TUID = char[16];

// An id written as four 32-bit words. On Linux (and macOS) each word is stored big-endian,
// so the bytes follow the written hex digits; on Windows the id is a COM GUID: the first
// word little-endian, the second as two little-endian 16-bit halves, the rest as written.
using Uid = std::array<uint8, 16>;

constexpr Uid make_uid(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
    Uid u{};
#if defined(_WIN32)
    u[0] = uint8(l1);
    u[1] = uint8(l1 >> 8);
    u[2] = uint8(l1 >> 16);
    u[3] = uint8(l1 >> 24);
    u[4] = uint8(l2 >> 16);
    u[5] = uint8(l2 >> 24);
    u[6] = uint8(l2);
    u[7] = uint8(l2 >> 8);
#else
    u[0] = uint8(l1 >> 24);
    u[1] = uint8(l1 >> 16);
    u[2] = uint8(l1 >> 8);
    u[3] = uint8(l1);
    u[4] = uint8(l2 >> 24);
    u[5] = uint8(l2 >> 16);
    u[6] = uint8(l2 >> 8);
    u[7] = uint8(l2);
#endif
    u[8] = uint8(l3 >> 24);
    u[9] = uint8(l3 >> 16);
    u[10] = uint8(l3 >> 8);
    u[11] = uint8(l3);
    u[12] = uint8(l4 >> 24);
    u[13] = uint8(l4 >> 16);
    u[14] = uint8(l4 >> 8);
    u[15] = uint8(l4);
    return u;
}

// True when the 16 bytes at `id` (never null-checked by callers: a null id is no match)
// equal `u`.
inline bool uid_equals(const void* id, const Uid& u) {
    return id != nullptr && std::memcmp(id, u.data(), 16) == 0;
}

// The pointer form the interfaces take for a TUID argument.
inline const char* uid_arg(const Uid& u) { return reinterpret_cast<const char*>(u.data()); }

// Result codes: COM values on Windows, small numbers elsewhere.
#if defined(_WIN32)
inline constexpr tresult kNoInterface = tresult(0x80004002u);
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = tresult(0x80070057u);
inline constexpr tresult kNotImplemented = tresult(0x80004001u);
inline constexpr tresult kInternalError = tresult(0x80004005u);
inline constexpr tresult kNotInitialized = tresult(0x8000FFFFu);
inline constexpr tresult kOutOfMemory = tresult(0x8007000Eu);
#else
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
#endif
inline constexpr tresult kResultTrue = kResultOk;

// Every interface is a table of virtual functions with no destructor slot; the first three
// slots are FUnknown's.
class FUnknown {
public:
    virtual tresult TARSEL_VST_CALL queryInterface(const TUID iid, void** obj) = 0;
    virtual uint32 TARSEL_VST_CALL addRef() = 0;
    virtual uint32 TARSEL_VST_CALL release() = 0;
    static constexpr Uid iid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);

protected:
    ~FUnknown() = default;
};

class IPluginBase : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL initialize(FUnknown* context) = 0;
    virtual tresult TARSEL_VST_CALL terminate() = 0;
    static constexpr Uid iid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);

protected:
    ~IPluginBase() = default;
};

enum IStreamSeekMode : int32 { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };

class IBStream : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
    virtual tresult TARSEL_VST_CALL write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
    virtual tresult TARSEL_VST_CALL seek(int64 pos, int32 mode, int64* result) = 0;
    virtual tresult TARSEL_VST_CALL tell(int64* pos) = 0;
    static constexpr Uid iid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);

protected:
    ~IBStream() = default;
};

// Factory records. Text fields are fixed-size 8-bit (UTF-8) arrays, NUL-terminated when
// shorter than the field.
struct PFactoryInfo {
    enum FactoryFlags : int32 {
        kNoFlags = 0,
        kClassesDiscardable = 1 << 0,
        kLicenseCheck = 1 << 1,
        kComponentNonDiscardable = 1 << 3,
        kUnicode = 1 << 4,
    };
    char8 vendor[64];
    char8 url[256];
    char8 email[128];
    int32 flags;
};

struct PClassInfo {
    enum { kManyInstances = 0x7FFFFFFF };
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
};

struct PClassInfo2 {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char8 vendor[64];
    char8 version[64];
    char8 sdkVersion[64];
};

struct PClassInfoW {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char16 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char16 vendor[64];
    char16 version[64];
    char16 sdkVersion[64];
};

static_assert(sizeof(PFactoryInfo) == 452);
static_assert(offsetof(PFactoryInfo, url) == 64 && offsetof(PFactoryInfo, email) == 320);
static_assert(offsetof(PFactoryInfo, flags) == 448);
static_assert(sizeof(PClassInfo) == 116);
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20);
static_assert(offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, classFlags) == 116 && offsetof(PClassInfo2, subCategories) == 120);
static_assert(offsetof(PClassInfo2, vendor) == 248 && offsetof(PClassInfo2, version) == 312);
static_assert(offsetof(PClassInfo2, sdkVersion) == 376);
static_assert(sizeof(PClassInfoW) == 696);

class IPluginFactory : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 TARSEL_VST_CALL countClasses() = 0;
    virtual tresult TARSEL_VST_CALL getClassInfo(int32 index, PClassInfo* info) = 0;
    virtual tresult TARSEL_VST_CALL createInstance(FIDString cid, FIDString iid, void** obj) = 0;
    static constexpr Uid iid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);

protected:
    ~IPluginFactory() = default;
};

class IPluginFactory2 : public IPluginFactory {
public:
    virtual tresult TARSEL_VST_CALL getClassInfo2(int32 index, PClassInfo2* info) = 0;
    static constexpr Uid iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);

protected:
    ~IPluginFactory2() = default;
};

class IPluginFactory3 : public IPluginFactory2 {
public:
    virtual tresult TARSEL_VST_CALL getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
    virtual tresult TARSEL_VST_CALL setHostContext(FUnknown* context) = 0;
    static constexpr Uid iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);

protected:
    ~IPluginFactory3() = default;
};

// The category text of instrument and effect classes, and of edit controller classes.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";

// Module exports: GetPluginFactory everywhere; ModuleEntry/ModuleExit on Linux,
// InitDll/ExitDll on Windows, bundleEntry/bundleExit on macOS.
using GetFactoryProc = IPluginFactory* (TARSEL_VST_CALL*)();
using ModuleEntryProc = bool (*)(void* shared_library_handle);
using ModuleExitProc = bool (*)();
using InitDllProc = bool (*)();
using ExitDllProc = bool (*)();

}  // namespace tarsel::vst3
