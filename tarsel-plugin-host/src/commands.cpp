/*
 * Carries out the offline commands "scan", "render" and "video"; messages go to standard error
 * through say. "scan" loads each bundle, writes one JSON line for each audio module class or one
 * error line, and unloads the bundle again. "render" loads the bundle only to pick a class, either
 * by list position or by hex id, then opens the instrument, sizes a buffer from the last note plus
 * three seconds, renders it in 512-frame steps and writes a WAV. "video" reads a job file,
 * restores any saved state and runs the instrument from up to 20 s before the window, in
 * 1024-frame blocks, keeping only the frames inside the window.
 */
#include "commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>

#include "instrument.h"
#include "json_text.h"
#include "render_input.h"
#include "wav_file.h"

namespace tarsel::host {
namespace {

// Descriptor 2 is standard error; every usage, failure and progress message goes through this.
void say(const std::string& text) {
    write_fd_all(2, text.data(), text.size());
}

std::optional<std::string> read_file(const std::string& path) {
    // The path is UTF-8 text; on Windows it is opened by its wide form.
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is not a failure here; only a read error (badbit) drops the
    // text.
    if (in.bad()) return std::nullopt;
    return text;
}

// A non-negative decimal integer: optional "+", digits only, no overflow.
std::optional<std::uint64_t> class_position(const std::string& word) {
    std::string_view digits(word);
    // from_chars takes no "+", so it is stripped here. A "-" fails the digit test, and more than
    // 20 digits overflow, so "+3" reads as 3 while "-1" reads as nothing.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

bool same_hex(const std::string& a, const std::string& b) {
    // Lengths must match and letters compare without case, so "01ab" equals "01AB" but not "01A".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A decimal floating-point word as a whole; nothing when it does not read as one.
std::optional<double> read_decimal(const std::string& word) {
    std::string_view text(word);
    // "44100.5" reads as 44100.5, while "44k" or "" read as nothing, because the whole word must
    // be consumed.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The frames of a render must fit a WAV file; the refusal comes before any sound is made.
bool fits_wav(std::int64_t frames) {
    return frames <= static_cast<std::int64_t>(kMaxWavFrames);
}

}  // namespace

void render_steps(Instrument& instrument, const std::vector<TimedEvent>& events, std::span<float> sound) {
    // The buffer is interleaved stereo, two floats per frame, so 1,000 floats are 500 frames.
    const auto total = static_cast<std::int64_t>(sound.size() / 2);
    std::vector<TimedEvent> step_events;
    std::size_t next = 0;
    for (std::int64_t at = 0; at < total; at += 512) {
        const std::int64_t step = std::min<std::int64_t>(512, total - at);
        step_events.clear();
        // `events` must be sorted by frame. Each event is taken once, by the step that contains
        // its frame: an event at frame 1000 goes to the step at 512 with offset 488.
        while (next < events.size() && events[next].frame < at + step) {
            TimedEvent e = events[next++];
            // Only a negative frame can drop below the step's start, since earlier frames were
            // consumed by earlier steps; such an event lands at offset 0 of the first step.
            e.frame = std::max<std::int64_t>(e.frame - at, 0);
            step_events.push_back(e);
        }
        apply_restart_requests(instrument);
        // The instrument writes straight into the output at frame `at`, that is, float 2·at; the
        // last step may be shorter than 512.
        process_block(instrument, sound.data() + 2 * at, static_cast<std::uint64_t>(step), step_events);
    }
}

std::string scan_class_line(const std::string& bundle, const InstrumentClass& c) {
    return dump_json(Json{{"bundle", bundle},
                          {"cid", class_id_to_hex(c.cid)},
                          {"name", c.name},
                          {"sub", c.sub},
                          {"vendor", c.vendor}}) +
           "\n";
}

std::string scan_failure_line(const std::string& bundle, const std::string& error) {
    return dump_json(Json{{"bundle", bundle}, {"error", error}}) + "\n";
}

int scan_command(const Words& words, PrivateOut& out) {
    // Words 0 and 1 are the program and the command; every word after them is a bundle path.
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& path = words[i];
        std::string error;
        auto bundle = load_bundle(path, error);
        // A bundle that fails to load gives one error line, and scanning goes on with the next
        // path.
        if (!bundle) {
            out.write_text(scan_failure_line(path, error));
            continue;
        }
        for (const InstrumentClass& c : list_classes(bundle->factory.get())) out.write_text(scan_class_line(path, c));
        unload_bundle(std::move(bundle));
    }
    // `out` is closed after the last bundle, whether or not any of them loaded.
    out.close();
    return 0;
}

int render_command(const Words& words) {
    // At least six words are needed; a missing argument gives the usage text and status 2.
    if (words.size() < 6) {
        say("render <bundle> <class> <notes.json> <out.wav> [rate]\n");
        return 2;
    }
    double rate = 48000;
    // A rate word that does not read as a number falls back to 48000; usable_rate then applies to
    // either value.
    if (words.size() > 6) rate = usable_rate(read_decimal(words[6]).value_or(48000));

    std::optional<vst3::Uid> chosen;
    {
        std::string error;
        auto bundle = load_bundle(words[2], error);
        if (!bundle) {
            say("no such instrument\n");
            return 1;
        }
        const auto classes = list_classes(bundle->factory.get());
        // A numeric word is a position in list_classes' order, which counts audio module classes
        // only; a position past the end chooses nothing. Any other word is compared with each
        // class's hex id.
        if (const auto position = class_position(words[3])) {
            if (*position < classes.size()) chosen = classes[*position].cid;
        } else {
            for (const InstrumentClass& c : classes) {
                if (same_hex(class_id_to_hex(c.cid), words[3])) {
                    chosen = c.cid;
                    break;
                }
            }
        }
        unload_bundle(std::move(bundle));
    }
    if (!chosen) {
        say("no such instrument\n");
        return 1;
    }
    const auto notes_text = read_file(words[4]);
    // An unreadable notes file yields no events, and the render still runs its three seconds of
    // tail.
    const std::vector<TimedEvent> events = notes_text ? notes_file_events(*notes_text, rate) : std::vector<TimedEvent>{};

    std::string error;
    auto instrument = open_instrument(words[2], *chosen, rate, 512, true, error);
    if (!instrument) {
        say(error + "\n");
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    // Events are sorted, so the last one holds the largest frame. At 48000 Hz, a last frame of
    // 96000 plus a 144000-frame tail gives 240000 frames, which is 480000 floats.
    const std::int64_t last = events.empty() ? 0 : events.back().frame;
    const auto tail = static_cast<std::int64_t>(3 * rate);
    // The sum saturates instead of overflowing, and fits_wav then refuses the saturated value.
    const std::int64_t total = last > INT64_MAX - tail ? INT64_MAX : last + tail;
    if (!fits_wav(total)) {
        instrument.reset();
        say("cannot write the sound\n");
        return 1;
    }
    std::vector<float> sound;
    try {
        // A negative last frame could make the total negative; it is raised to 0, which allocates
        // an empty buffer.
        sound.assign(static_cast<std::size_t>(std::max<std::int64_t>(total, 0)) * 2, 0.0f);
    } catch (const std::bad_alloc&) {
        instrument.reset();
        say("cannot write the sound\n");
        return 1;
    }
    render_steps(*instrument, events, sound);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The reported length is in seconds with one decimal: 240000 frames at 48000 Hz read as "5.0
    // s".
    say("\trendered " + fixed_decimals(static_cast<double>(std::max<std::int64_t>(total, 0)) / rate, 1) + " s in " +
        std::to_string(ms.count()) + " ms\n");
    instrument.reset();
    // A true result from write_wav gives exit status 1, a false one gives 0.
    return write_wav(words[5], sound, rate) ? 1 : 0;
}

int video_command(const Words& words) {
    if (words.size() < 5) {
        say("video <bundle> <job.json> <out.wav>\n");
        return 2;
    }
    const auto text = read_file(words[3]);
    const auto job = text ? read_job_file(*text) : std::nullopt;
    if (!job) {
        say("no job\n");
        return 2;
    }
    const double rate = usable_rate(job->rate);
    std::string error;
    auto instrument = open_instrument(words[2], job->cid, rate, 1024, true, error);
    if (!instrument) {
        say(error + "\n");
        return 1;
    }
    // The saved state is applied before the events are built and before any block is processed.
    if (job->state) restore_state(instrument->component.get(), instrument->controller.get(), *job->state);
    const std::vector<TimedEvent> events = job_events(*job, instrument->pedal_param.has_value());

    // Negative lengths become 0 frames. A start near INT64_MAX is refused so that `end` cannot
    // overflow.
    const std::int64_t start = seconds_to_frame(job->from, rate);
    const std::int64_t n = std::max<std::int64_t>(seconds_to_frame(job->length, rate), 0);
    if (!fits_wav(n) || start > INT64_MAX - n) {
        instrument.reset();
        say("cannot write the sound\n");
        return 1;
    }
    const std::int64_t end = start + n;
    const std::int64_t preroll = seconds_to_frame(20, rate);
    // The instrument runs up to 20 s ahead of the window so that notes already sounding are heard
    // at its start. A start under 20 s begins at frame 0, and a negative start begins at the start
    // itself.
    std::int64_t pos = start < 0 ? start : std::max<std::int64_t>(start - preroll, 0);
    std::vector<float> sound;
    try {
        sound.assign(static_cast<std::size_t>(n) * 2, 0.0f);
    } catch (const std::bad_alloc&) {
        instrument.reset();
        say("cannot write the sound\n");
        return 1;
    }
    // Each block is rendered into this scratch buffer and copied only where it falls inside the
    // window.
    std::vector<float> block(1024 * 2);
    std::vector<TimedEvent> step_events;
    std::size_t next = 0;
    // Events before the render's start are never delivered.
    while (next < events.size() && events[next].frame < pos) ++next;
    const std::int64_t progress_every = seconds_to_frame(0.5, rate);
    std::int64_t last_progress = 0;
    while (pos < end) {
        const std::int64_t step = std::min<std::int64_t>(end - pos, 1024);
        step_events.clear();
        while (next < events.size() && events[next].frame < pos + step) {
            TimedEvent e = events[next++];
            e.frame = std::max<std::int64_t>(e.frame - pos, 0);
            step_events.push_back(e);
        }
        apply_restart_requests(*instrument);
        process_block(*instrument, block.data(), static_cast<std::uint64_t>(step), step_events);
        for (std::int64_t i = 0; i < step; ++i) {
            // `at` is the frame's index within the window. With start 960000 and pos 0, the first
            // 960000 frames are negative and are dropped.
            const std::int64_t at = pos - start + i;
            if (at < 0) continue;
            sound[2 * at] = block[2 * i];
            sound[2 * at + 1] = block[2 * i + 1];
        }
        pos += step;
        // Progress counts absolute frames but reports them relative to start, shown as 0 during
        // the preroll; at 48000 Hz a line appears after each 24000 frames or so.
        if (pos - last_progress > progress_every) {
            say("frames " + std::to_string(std::max<std::int64_t>(pos - start, 0)) + "\n");
            last_progress = pos;
        }
    }
    instrument.reset();
    // Unlike "render", a failed write here prints a message before exiting with 1.
    if (write_wav(words[4], sound, rate)) {
        say("cannot write the sound\n");
        return 1;
    }
    return 0;
}

}  // namespace tarsel::host
