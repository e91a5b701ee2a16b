// Stand-ins until the instrument side lands; removed at the merge.
#include "pending_part1.h"

#include "editor.h"

namespace tarsel::host {

struct EditorSource {};

// Always fails: it writes through `error`, which must not be null, and returns null, so callers
// take their failure path.
std::unique_ptr<Bundle> load_bundle(const std::string&, std::string* error) {
    *error = "load: not built";
    return nullptr;
}
std::vector<InstrumentClass> list_classes(Bundle&) { return {}; }
void unload_bundle(std::unique_ptr<Bundle>) {}
// Each of the 16 bytes becomes two upper-case hex digits, high nibble first, which gives 32
// characters; byte 0x3A, for example, gives "3A".
std::string class_id_to_hex(const ClassId& cid) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : cid) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
// Ignores the text and returns a value-initialized id.
ClassId parse_class_id(std::string_view) { return {}; }
// Like load_bundle, it never opens anything: `error` is set, so it must not be null, and null is
// returned.
std::unique_ptr<Instrument> open_instrument(const std::string&, const ClassId&, double, std::uint64_t, bool, std::string* error) {
    *error = "load: not built";
    return nullptr;
}
void drop_instrument(std::unique_ptr<Instrument>) {}
void apply_restart_requests(Instrument&) {}
void process_block(Instrument&, float*, std::uint64_t, const std::vector<TimedEvent>&) {}
std::vector<std::uint8_t> save_state(Instrument&) { return {}; }
void restore_instrument_state(Instrument&, const std::vector<std::uint8_t>&) {}
bool has_pedal(const Instrument&) { return false; }
// Reports a block of 512 frames for any instrument.
std::uint64_t instrument_block(const Instrument&) { return 512; }
const std::string& instrument_name(const Instrument& i) { return i.name; }

void EditorSourceDeleter::operator()(EditorSource* s) const { delete s; }
EditorSourcePtr editor_source(Instrument&) { return nullptr; }
struct Editor::Open {};
Editor::Editor() = default;
Editor::~Editor() = default;
// Always answers with the text of a JSON object that carries an error, while is_open and pump both
// return false.
std::string Editor::show(const EditorSource*) { return "{\"error\":\"the plugin has no window\"}"; }
void Editor::close() {}
bool Editor::is_open() const { return false; }
bool Editor::pump() { return false; }
std::chrono::milliseconds Editor::wait_limit() const { return std::chrono::milliseconds(8); }

}  // namespace tarsel::host
