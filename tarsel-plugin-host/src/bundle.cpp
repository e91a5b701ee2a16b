/*
 * Turns a bundle path into its module file, loads that module, runs its entry hook when exported
 * and keeps the factory reference it hands out; unloading runs the exit hook, drops the factory
 * and leaves the code mapped. The path runs module_path, then os::Library::open, the entry symbol
 * and GetPluginFactory, ending in a Bundle that owns both the library and the adopted factory.
 * list_classes reads that factory: the factory's vendor serves as a default, each class is
 * filtered by category, and IPluginFactory2, when present, adds sub-categories and a class vendor.
 * Class ids go to and from 32 hex characters, and fixed text fields pass through
 * char_array_to_string.
 */
#include "bundle.h"

#include <cstring>

#if defined(_WIN32)
#include "os/windows/win.h"
#else
#include <sys/stat.h>
#endif

#include "host_objects.h"

namespace tarsel::host {

using namespace vst3;

namespace {

#if defined(_WIN32)
// The architecture folder, the module extension and the separator are used only by module_path to
// build <bundle>/Contents/<arch>/<stem><ext>.
constexpr const char* kArchFolder = "x86_64-win";
constexpr const char* kModuleExtension = ".vst3";
constexpr char kSeparator = '\\';
#else
constexpr const char* kArchFolder = "x86_64-linux";
constexpr const char* kModuleExtension = ".so";
constexpr char kSeparator = '/';
#endif

// On Windows both slash kinds end a path component, so a bundle path written with either one is
// trimmed and split alike.
bool is_separator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// A missing path or a directory gives false, so module_path builds the inner module path for it;
// on Windows device names count as not regular either.
bool is_regular_file(const std::string& path) {
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesW(os::win::widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
#else
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

}  // namespace

std::string module_path(const std::string& path) {
    if (is_regular_file(path)) return path;
    std::string folder = path;
    while (folder.size() > 1 && is_separator(folder.back())) folder.pop_back();
    std::size_t start = folder.size();
    while (start > 0 && !is_separator(folder[start - 1])) --start;
    // The stem is everything after the last separator, or the whole text when there is none:
    // "/x/Piano.vst3" gives "Piano.vst3", then "Piano", and finally
    // "/x/Piano.vst3/Contents/x86_64-linux/Piano.so".
    std::string stem = folder.substr(start);
    // The final extension goes; a leading dot alone (".hidden") is no extension.
    const auto dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    return folder + kSeparator + "Contents" + kSeparator + kArchFolder + kSeparator + stem + kModuleExtension;
}

std::unique_ptr<Bundle> load_bundle(const std::string& path, std::string& error) {
    const std::string module = module_path(path);
    std::string why;
    // `why` carries the loader's own message, which the caller sees as "load: " followed by that
    // text.
    auto library = os::Library::open(module, &why);
    if (!library) {
        error = "load: " + why;
        return nullptr;
    }
#if defined(_WIN32)
    // The return value of InitDll is not checked; loading goes on whatever it gives.
    if (auto init = reinterpret_cast<InitDllProc>(library->symbol("InitDll"))) init();
#else
    // Plug-ins of common frameworks set up their plug-in data here; without it their
    // factories are empty.
    if (auto entry = reinterpret_cast<ModuleEntryProc>(library->symbol("ModuleEntry")))
        entry(library->native_handle());
#endif
    auto get_factory = reinterpret_cast<GetFactoryProc>(library->symbol("GetPluginFactory"));
    if (!get_factory) {
        error = "no GetPluginFactory";
        return nullptr;  // the Library frees the module
    }
    IPluginFactory* factory = get_factory();
    if (!factory) {
        error = "no factory";
        return nullptr;
    }
    auto bundle = std::make_unique<Bundle>();
    bundle->library = std::move(library);
    // The Bundle takes over the reference GetPluginFactory returned and adds none of its own, so
    // releasing `factory` balances that call.
    bundle->factory = Ref<IPluginFactory>::adopt(factory);
    return bundle;
}

void unload_bundle(std::unique_ptr<Bundle> bundle) {
    if (!bundle || !bundle->library) return;
    // The library is moved out of the bundle before the exit hook runs; the bundle itself is
    // destroyed when this function returns.
    auto library = std::move(bundle->library);
#if defined(_WIN32)
    if (auto exit = reinterpret_cast<ExitDllProc>(library->symbol("ExitDll"))) exit();
#else
    if (auto exit = reinterpret_cast<ModuleExitProc>(library->symbol("ModuleExit"))) exit();
#endif
    // The exit hook runs while the host still holds the factory reference; the factory is released
    // only afterwards.
    bundle->factory.reset();
    // Plug-ins leave threads and atexit handlers behind; unmapping their code is unsafe.
    library->keep();
}

std::vector<InstrumentClass> list_classes(IPluginFactory* factory) {
    std::vector<InstrumentClass> out;
    if (!factory) return out;
    // Null when the factory lacks IPluginFactory2; every class then keeps an empty `sub` and the
    // factory's vendor.
    auto factory2 = query<IPluginFactory2>(factory);
    std::string default_vendor;
    PFactoryInfo info;
    // Zeroed first, so a field the plug-in leaves unfilled reads as empty text and not as stack
    // bytes.
    std::memset(&info, 0, sizeof info);
    if (factory->getFactoryInfo(&info) == kResultOk) default_vendor = char_array_to_string(info.vendor);
    const int32 count = factory->countClasses();
    // The category must match exactly, by length and by bytes. strnlen is bounded by the array, so
    // a category without a terminating NUL still compares correctly.
    const std::size_t category_len = std::strlen(kVstAudioEffectClass);
    for (int32 i = 0; i < count; ++i) {
        PClassInfo ci;
        std::memset(&ci, 0, sizeof ci);
        // A class whose info cannot be read is skipped. A class's position in the output can
        // therefore be lower than its factory index, and "render" numbers classes by output
        // position.
        if (factory->getClassInfo(i, &ci) != kResultOk) continue;
        const std::size_t len = strnlen(ci.category, sizeof ci.category);
        if (len != category_len || std::memcmp(ci.category, kVstAudioEffectClass, len) != 0) continue;
        InstrumentClass c;
        c.name = char_array_to_string(ci.name);
        c.vendor = default_vendor;
        std::memcpy(c.cid.data(), ci.cid, 16);
        if (factory2) {
            PClassInfo2 ci2;
            std::memset(&ci2, 0, sizeof ci2);
            if (factory2->getClassInfo2(i, &ci2) == kResultOk) {
                c.sub = char_array_to_string(ci2.subCategories);
                std::string vendor = char_array_to_string(ci2.vendor);
                // An empty class vendor does not overwrite the factory's vendor taken above.
                if (!vendor.empty()) c.vendor = std::move(vendor);
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string class_id_to_hex(const Uid& cid) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        // The high nibble comes first: byte 0x3A becomes "3A", and a Uid that starts 0x01 0xFF
        // starts "01FF".
        out[2 * i] = digits[cid[i] >> 4];
        out[2 * i + 1] = digits[cid[i] & 15];
    }
    return out;
}

Uid parse_class_id(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // A slice boundary inside a multi-byte character: the byte there is a continuation.
    auto is_boundary = [&](std::size_t at) {
        return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    };
    Uid out{};
    for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t at = 2 * i;
        // Byte i reads characters 2i and 2i+1. Text shorter than 32 characters leaves the later
        // bytes 0, and characters past 32 are ignored.
        if (at + 2 > text.size() || !is_boundary(at) || !is_boundary(at + 2)) continue;
        const char a = text[at], b = text[at + 1];
        const int hb = hex(b);
        if (hb < 0) continue;
        // A "+" in the high position gives just the low digit: "0A+F" reads as 0x0A, 0x0F and then
        // fourteen zero bytes.
        if (a == '+') {
            out[i] = std::uint8_t(hb);
        } else if (const int ha = hex(a); ha >= 0) {
            out[i] = std::uint8_t(ha * 16 + hb);
        }
    }
    return out;
}

std::string char_array_to_string(const char* field, std::size_t size) {
    // strnlen stops at the array size, so a field filled to the end without a NUL is still read
    // only within its bounds.
    return repair_utf8(std::string_view(field, strnlen(field, size)));
}

}  // namespace tarsel::host
