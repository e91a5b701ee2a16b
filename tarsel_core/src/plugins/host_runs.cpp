#include "plugins/host_runs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "os/files.h"
#include "os/threads.h"

namespace tarsel::plugins {

namespace {

using nlohmann::json;

std::string string_member(const json& line, const char* name) {
    auto it = line.find(name);
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using Clock = std::chrono::steady_clock;

// Shared by a render and its progress thread: when the child last printed a line, and
// whether the thread has read its stream to the end.
struct Finished {
    std::atomic<Clock::rep> heard{Clock::now().time_since_epoch().count()};
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};

void read_render_progress(std::unique_ptr<os::InStream> err, std::shared_ptr<std::atomic<std::uint64_t>> rendered,
                          const PrintLine& print, Finished& finished) {
    os::LineReader lines(*err);
    while (std::optional<std::string> line = lines.next()) {
        finished.heard.store(Clock::now().time_since_epoch().count());
        if (std::optional<std::uint64_t> frames = progress_frames(*line)) rendered->store(*frames);
        else if (print) print("plugin: " + *line);
    }
}

}  // namespace

std::vector<ScanEntry> parse_scan_output(std::string_view text) {
    std::vector<ScanEntry> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const json value = json::parse(line, nullptr, false);
        if (!value.is_object() || value.contains("error")) continue;
        auto sub = value.find("sub");
        if (sub == value.end() || !sub->is_string() || sub->get<std::string>().find("Instrument") == std::string::npos)
            continue;
        found.push_back({string_member(value, "bundle"), string_member(value, "cid"), string_member(value, "name"),
                         string_member(value, "vendor"), string_member(value, "sub")});
    }
    return found;
}

std::vector<ScanEntry> scan_bundles(const std::string& helper, const std::vector<std::string>& bundles,
                                    double seconds) {
    const double allowed = std::isnan(seconds) ? 1.0 : std::clamp(seconds, 1.0, 86'400.0);
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(allowed * 1000.0));
    std::vector<ScanEntry> found;
    for (const std::string& bundle : bundles) {
        // Reads standard output (and standard error) while waiting, so a long listing never
        // blocks the child on a full pipe; a child past its time is killed.
        const os::RunResult run = os::run_collect(helper, {"scan", bundle}, limit);
        if (!run.started || run.timed_out || run.stopped) continue;
        // Decoded lossily like every reader of the host's output: one bad byte costs a line's
        // exactness, not the bundle's whole listing.
        std::vector<ScanEntry> classes = parse_scan_output(utf8_lossy(run.out));
        found.insert(found.end(), classes.begin(), classes.end());
    }
    return found;
}

std::string job_text(const std::string& cid, const std::vector<std::uint8_t>& state, const std::vector<double>& notes,
                     const std::vector<double>& pedals, double from, double length, double rate) {
    json job = json::object();
    job["cid"] = cid;
    job["from"] = from;
    job["length"] = length;
    job["rate"] = rate;
    job["state"] = base64_encode(state);
    json rows = json::array();
    for (std::size_t i = 0; i + 5 <= notes.size(); i += 5)
        rows.push_back(json::array({notes[i], notes[i + 1], notes[i + 2], notes[i + 3], notes[i + 4]}));
    job["notes"] = std::move(rows);
    json pairs = json::array();
    for (std::size_t i = 0; i + 2 <= pedals.size(); i += 2) pairs.push_back(json::array({pedals[i], pedals[i + 1]}));
    job["pedals"] = std::move(pairs);
    return job.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::uint64_t> progress_frames(std::string_view line) {
    constexpr std::string_view head = "frames ";
    if (line.substr(0, head.size()) != head) return std::nullopt;
    std::string_view n = trim_white(line.substr(head.size()));
    if (!n.empty() && n.front() == '+') n.remove_prefix(1);
    if (n.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

bool render_job(const RenderControl& control, const PrintLine& print, const std::string& helper,
                const std::string& bundle, const std::string& cid, const std::vector<std::uint8_t>& state,
                const std::vector<double>& notes, const std::vector<double>& pedals, double from, double length,
                double rate, const std::string& path) {
    control.rendered->store(0);
    control.stop->store(false);
    const std::string job_path = path + ".job.json";
    {
        const std::string text = job_text(cid, state, notes, pedals, from, length, rate);
        std::unique_ptr<os::OutFile> file = os::OutFile::create(job_path);
        if (!file) return false;
        const bool wrote = file->write_all(text.data(), text.size());
        if (!file->close() || !wrote) return false;
    }
    // Only standard error is read; the child's standard input and output go to the null
    // device (piping them as well, with a thread draining the output, measured some 25 % more
    // time for a 60 s render here).
    std::unique_ptr<os::ChildProcess> child = os::ChildProcess::spawn(
        helper, {"video", bundle, job_path, path}, {os::Stdio::null, os::Stdio::null, os::Stdio::pipe});
    if (!child) {
        os::remove_file(job_path);
        return false;
    }
    auto finished = std::make_shared<Finished>();
    bool progress_running = false;
    if (std::unique_ptr<os::InStream> err = child->take_stderr()) {
        auto shared = std::make_shared<std::unique_ptr<os::InStream>>(std::move(err));
        progress_running = os::start_detached([shared, finished, rendered = control.rendered, print] {
            read_render_progress(std::move(*shared), rendered, print, *finished);
            std::lock_guard guard(finished->lock);
            finished->done = true;
            finished->changed.notify_all();
        });
    }
    bool ok = false;
    for (;;) {
        if (std::optional<int> status = child->wait_for(std::chrono::milliseconds(30))) {
            if (progress_running) {
                // The last progress line is counted before the result is given; a grandchild
                // holding the pipe open does not keep the caller past a few seconds.
                std::unique_lock guard(finished->lock);
                finished->changed.wait_for(guard, std::chrono::seconds(5), [&] { return finished->done; });
            }
            ok = *status == 0;
            break;
        }
        // A stopping library ends the child at once; a hung one (silent past the limit) is
        // ended like a stopped render.
        const bool quiet = Clock::now() - Clock::time_point(Clock::duration(finished->heard.load())) > control.quiet_limit;
        if (control.stop->load() || quiet || os::stop_requested()) {
            if (os::stop_requested() || !child->terminate() || !child->wait_for(std::chrono::milliseconds(2000)))
                child->kill();
            child->wait();
            break;
        }
    }
    child.reset();
    os::remove_file(job_path);
    return ok;
}

}  // namespace tarsel::plugins
