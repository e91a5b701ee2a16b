/*
 * Collects MIDI input from several ports into one time-stamped queue. Port callbacks call
 * on_midi_message, which appends four doubles per message to the shared MidiInQueue under its
 * mutex, and take swaps the whole buffer out. A MidiIn creates its session lazily on open, ports
 * or listen. open and listen pass the wanted names to connect_input_ports, which drops unwanted
 * connections, opens new ones and rebuilds names; close releases the session.
 */
#include "midi_ports/midi_in.h"

#include <algorithm>

#include "core/clock.h"

namespace tarsel {

namespace {

bool contains(const std::string& text, const std::string& pattern) {
    // An empty pattern matches nothing, so an empty skip excludes no port.
    return !pattern.empty() && text.find(pattern) != std::string::npos;
}

bool listed(const PackedStrings& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void on_midi_message(MidiInQueue& queue, const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return;
    // Stamped before taking the lock, so waiting for it does not shift the time.
    double t = clock_now();
    std::lock_guard lock(queue.mutex);
    // Example: bytes 0x90 60 100 at 2.5 s append 2.5, 144, 60, 100.
    queue.rows.insert(queue.rows.end(),
                      {t, double(bytes[0]), double(bytes[1]), size > 2 ? double(bytes[2]) : 0.0});
}

PackedStrings filter_input_ports(const std::vector<MidiPortRecord>& ports,
                                 const std::string& only, const std::string& skip) {
    PackedStrings kept;
    for (const MidiPortRecord& port : ports) {
        // A non-empty `only` replaces every other rule, including the built-in exclusions.
        bool keep = !only.empty() ? contains(port.name, only)
                                  : !contains(port.name, "Midi Through") &&
                                        !contains(port.name, "QuenvaleTarsel") &&
                                        !contains(port.name, skip);
        if (keep) kept.push_back(port.name);
    }
    return kept;
}

MidiIn::MidiIn() : devices_(midi_devices()) {}

MidiIn::~MidiIn() { close(); }

bool MidiIn::works() { return true; }

MidiInSession& MidiIn::session() {
    if (!session_) session_.emplace();
    return *session_;
}

PackedStrings MidiIn::open(const std::string& only, const std::string& skip) {
    session();
    connect_input_ports(filter_input_ports(devices_.input_ports(), only, skip));
    return session_->names;
}

PackedStrings MidiIn::ports(const std::string& skip) {
    session();
    // Lists without connecting.
    return filter_input_ports(devices_.input_ports(), "", skip);
}

PackedStrings MidiIn::listen(const PackedStrings& names) {
    session();
    connect_input_ports(names);
    return session_->names;
}

double MidiIn::now() const { return clock_now(); }

PackedFloat64 MidiIn::take() const {
    if (!session_) return {};
    PackedFloat64 rows;
    std::lock_guard lock(session_->queue->mutex);
    // The swap leaves the queue empty and keeps the lock short.
    rows.swap(session_->queue->rows);
    return rows;
}

void MidiIn::close() {
    if (!session_) return;
    // session_ is empty before connections are released.
    MidiInSession gone = std::move(*session_);
    session_.reset();
    gone.names.clear();
    gone.queue.reset();
    for (auto& connection : gone.connections) connection.second.reset();
}

void MidiIn::connect_input_ports(const PackedStrings& wanted) {
    MidiInSession& s = *session_;
    std::erase_if(s.connections, [&](const auto& c) { return !listed(wanted, c.first); });
    for (const MidiPortRecord& port : devices_.input_ports()) {
        if (!listed(wanted, port.name)) continue;
        // Ports already connected are kept as they are, not reopened.
        bool open = std::any_of(s.connections.begin(), s.connections.end(),
                                [&](const auto& c) { return c.first == port.name; });
        if (open) continue;
        // Each callback holds its own reference, so the queue lives as long as any port may
        // deliver.
        std::shared_ptr<MidiInQueue> queue = s.queue;
        auto connection = devices_.open_input(
            port, [queue](const std::uint8_t* bytes, std::size_t size) {
                on_midi_message(*queue, bytes, size);
            });
        // A port that fails to open is left out of names.
        if (connection) s.connections.emplace_back(port.name, std::move(connection));
    }
    s.names.clear();
    // Kept connections come first, then new ones in device order.
    for (const auto& c : s.connections) s.names.push_back(c.first);
}

}  // namespace tarsel
