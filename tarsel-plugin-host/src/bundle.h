// Plug-in bundles: finding and loading a bundle's module, its factory, the instrument
// classes it lists, and the 32-character text form of a 16-byte class id.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/library.h"
#include "ref.h"
#include "vst3/base.h"

namespace tarsel::host {

// One loaded module and the one factory reference GetPluginFactory returned.
struct Bundle {
    std::unique_ptr<os::Library> library;
    Ref<vst3::IPluginFactory> factory;
};

struct InstrumentClass {
    std::string name;
    std::string vendor;  // the class's vendor, else the factory's, else ""
    std::string sub;     // sub-categories as the module gives them, "" when none
    vst3::Uid cid;
};

// The module file of a bundle path: the path itself when it names a regular file, else
// <path>/Contents/<arch folder>/<stem><module extension> (x86_64-linux and .so here,
// x86_64-win and .vst3 on Windows), the stem being the last component without its final
// extension (trailing separators ignored).
std::string module_path(const std::string& path);

// Loads the module, calls its module entry (ModuleEntry(handle) on Linux, InitDll on
// Windows) when exported, and takes its factory. Null with `error` set to "load: {}",
// "no GetPluginFactory" or "no factory" on failure; a module loaded without a factory is
// let go again.
std::unique_ptr<Bundle> load_bundle(const std::string& path, std::string& error);

// Calls the module exit (ModuleExit / ExitDll) when exported, then releases the factory.
// The module stays loaded for the rest of the process. Every object made from the factory
// must have been released before.
void unload_bundle(std::unique_ptr<Bundle> bundle);

// The factory's classes of category "Audio Module Class", in factory order; never fails.
std::vector<InstrumentClass> list_classes(vst3::IPluginFactory* factory);

// Two upper-case hex digits per byte, byte 0 first.
std::string class_id_to_hex(const vst3::Uid& cid);
// Reads 16 bytes from up to 32 hex digits (either case); a byte whose two characters are
// missing, split a UTF-8 character or are not a hex number is 0. Never fails.
vst3::Uid parse_class_id(std::string_view text);

// A fixed-size text field: the bytes up to the first NUL (or all of them) as UTF-8 with
// each invalid sequence replaced by U+FFFD.
std::string char_array_to_string(const char* field, std::size_t size);
template <std::size_t N>
std::string char_array_to_string(const char (&field)[N]) {
    return char_array_to_string(field, N);
}

}  // namespace tarsel::host
