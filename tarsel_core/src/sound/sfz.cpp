/*
 * Builds an instrument from SFZ text. scan_sfz splits the text into header and opcode tokens, and
 * load_sfz_text makes two passes over them; the first only looks for default_path in control
 * sections. In the second pass, Levels collects opcodes under global, master, group and region
 * headers. Each region is closed at the next header or at the end: region_settings folds the
 * levels through apply_sfz_opcode and the setters in opcode_table, and add_region loads the
 * region's sample through a shared cache. The first sample that fails stops the load and empties
 * samples and regions. load_sfz first expands defines and includes through read_sfz_text.
 */
#include "sound/sfz.h"

#include "core/text.h"
#include "os/files.h"
#include "sound/samples.h"
#include "sound/sfz_text.h"
#include "sound/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tarsel {

using namespace sound;

namespace {

// Regions past this count are not added, though their samples are still loaded.
constexpr std::size_t max_regions = 1048576;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns the length of the name run starting at i, or 0 when t[i] is not a name byte.
std::size_t name_run(std::string_view t, std::size_t i) {
    std::size_t j = i;
    while (j < t.size() && name_byte(t[j])) {
        ++j;
    }
    return j - i;
}

using Setter = void (*)(SfzSettings&, std::string_view);

// Unparsable values count as 0.
float float_or_zero(std::string_view v) { return parse_float(v).value_or(0.0f); }

// One entry per supported opcode and alias: how its value is read and what it sets.
const std::unordered_map<std::string_view, Setter>& opcode_table() {
    // Built once, on first use; the keys view string literals, so they stay valid for the table's
    // life.
    static const std::unordered_map<std::string_view, Setter> table = [] {
        std::unordered_map<std::string_view, Setter> t;
        t["sample"] = [](SfzSettings& s, std::string_view v) { s.sample = v; };
        // An unparsable key leaves the range and the key center unchanged.
        t["key"] = [](SfzSettings& s, std::string_view v) {
            if (const auto n = parse_note_name(v)) {
                s.lokey = s.hikey = *n;
                s.pitch_keycenter = static_cast<float>(*n);
            }
        };
        // Invalid values keep the inherited bound.
        t["lokey"] = [](SfzSettings& s, std::string_view v) { s.lokey = parse_note_name(v).value_or(s.lokey); };
        t["hikey"] = [](SfzSettings& s, std::string_view v) { s.hikey = parse_note_name(v).value_or(s.hikey); };
        t["pitch_keycenter"] = [](SfzSettings& s, std::string_view v) {
            const auto n = parse_note_name(v);
            // An invalid value clears any inherited center, so the region falls back to 60.
            s.pitch_keycenter = n ? std::optional<float>(static_cast<float>(*n)) : std::nullopt;
        };
        t["lovel"] = [](SfzSettings& s, std::string_view v) { s.lovel = parse_i32(v).value_or(s.lovel); };
        t["hivel"] = [](SfzSettings& s, std::string_view v) { s.hivel = parse_i32(v).value_or(s.hivel); };
        t["lorand"] = [](SfzSettings& s, std::string_view v) { s.lorand = float_or_zero(v); };
        t["hirand"] = [](SfzSettings& s, std::string_view v) { s.hirand = float_or_zero(v); };
        // Converts cents per key into semitones per key: 100 gives 1.
        t["pitch_keytrack"] = [](SfzSettings& s, std::string_view v) { s.pitch_keytrack = float_or_zero(v) / 100.0f; };
        t["transpose"] = [](SfzSettings& s, std::string_view v) { s.transpose = float_or_zero(v); };
        // The chained assignment gives both names the same setter.
        t["tune"] = t["pitch"] = [](SfzSettings& s, std::string_view v) { s.tune = float_or_zero(v); };
        t["volume"] = t["gain"] = [](SfzSettings& s, std::string_view v) { s.volume = float_or_zero(v); };
        t["amp_veltrack"] = [](SfzSettings& s, std::string_view v) {
            // Converts percent into 0..1; 150 clamps to 1.
            s.amp_veltrack = std::clamp(float_or_zero(v) / 100.0f, 0.0f, 1.0f);
        };
        t["pan"] = [](SfzSettings& s, std::string_view v) { s.pan = std::clamp(float_or_zero(v) / 100.0f, -1.0f, 1.0f); };
        // Offset and the loop bounds take unsigned values; offset falls back to 0 and the loop
        // bounds to unset.
        t["offset"] = [](SfzSettings& s, std::string_view v) { s.offset = parse_u64(v).value_or(0); };
        // Kept signed and optional; add_region clamps it and turns it into an exclusive end.
        t["end"] = [](SfzSettings& s, std::string_view v) { s.end = parse_i64(v); };
        t["loop_start"] = t["loopstart"] = [](SfzSettings& s, std::string_view v) { s.loop_start = parse_u64(v); };
        t["loop_end"] = t["loopend"] = [](SfzSettings& s, std::string_view v) { s.loop_end = parse_u64(v); };
        // The view is compared in add_region, where unknown modes give no loop.
        t["loop_mode"] = t["loopmode"] = [](SfzSettings& s, std::string_view v) { s.loop_mode = v; };
        // Release kinds map to 1 and attack kinds to 0; any other trigger drops the region.
        t["trigger"] = [](SfzSettings& s, std::string_view v) {
            if (v == "attack" || v == "first" || v == "legato") {
                s.trigger = 0;
            } else if (v == "release" || v == "release_key") {
                s.trigger = 1;
            } else {
                s.dropped = true;
            }
        };
        t["rt_decay"] = [](SfzSettings& s, std::string_view v) { s.rt_decay = float_or_zero(v); };
        t["ampeg_delay"] = [](SfzSettings& s, std::string_view v) { s.ampeg_delay = float_or_zero(v); };
        t["ampeg_attack"] = [](SfzSettings& s, std::string_view v) { s.ampeg_attack = float_or_zero(v); };
        t["ampeg_hold"] = [](SfzSettings& s, std::string_view v) { s.ampeg_hold = float_or_zero(v); };
        t["ampeg_decay"] = [](SfzSettings& s, std::string_view v) { s.ampeg_decay = float_or_zero(v); };
        t["ampeg_release"] = [](SfzSettings& s, std::string_view v) { s.ampeg_release = float_or_zero(v); };
        // Converts percent into 0..1.
        t["ampeg_sustain"] = [](SfzSettings& s, std::string_view v) {
            s.ampeg_sustain = std::clamp(float_or_zero(v) / 100.0f, 0.0f, 1.0f);
        };
        return t;
    }();
    return table;
}

// Returns the largest value instead of wrapping, so max + 1 stays max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using OpcodeList = std::vector<std::pair<std::string, std::string_view>>;

// The four level lists (global, master, group, region) and the settings that the first
// three produce, kept so that a region applies only its own opcodes on top of them.
struct Levels {
    // Opcodes of each level in file order; the names are owned, while the values view the text.
    std::array<OpcodeList, 4> lists;
    std::array<SfzSettings, 3> after;   // settings after levels 0..k
    // A stale entry must be rebuilt from the previous level's result before use.
    std::array<bool, 3> stale{true, true, true};

    // A header at `level` starts fresh lists for that level and every deeper one.
    void clear_from(int level) {
        for (int k = level; k < 4; ++k) {
            lists[k].clear();
            if (k < 3) {
                stale[k] = true;
            }
        }
    }
    // A new opcode at a level invalidates the cached settings of that level and of every deeper
    // one.
    void add(int level, std::string key, std::string_view value) {
        lists[level].emplace_back(std::move(key), value);
        for (int k = level; k < 3; ++k) {
            stale[k] = true;
        }
    }
    // Rebuilds only the stale cached levels, each from the previous level's result, then applies
    // the region's own list to a copy. Consecutive regions under one group therefore apply the
    // group list once.
    SfzSettings region_settings() {
        for (int k = 0; k < 3; ++k) {
            if (stale[k]) {
                after[k] = k == 0 ? SfzSettings{} : after[k - 1];
                for (const auto& [name, value] : lists[k]) {
                    apply_sfz_opcode(after[k], name, value);
                }
                stale[k] = false;
                // A rebuilt level makes every deeper cache stale, even if that deeper level's list
                // did not change.
                for (int j = k + 1; j < 3; ++j) {
                    stale[j] = true;
                }
            }
        }
        // Opcodes are applied in order on top of the inherited copy, so later ones override
        // earlier ones.
        SfzSettings s = after[2];
        for (const auto& [name, value] : lists[3]) {
            apply_sfz_opcode(s, name, value);
        }
        return s;
    }
};

}  // namespace

namespace {

// Calls `emit` with each token in text order.
template <class Emit>
void scan_sfz(std::string_view t, Emit&& emit) {
    std::size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (blank(c)) {
            ++i;
            continue;
        }
        // A header runs to the next '>' inclusive, or to the end of the text when none follows;
        // the whole header is lower-cased.
        if (c == '<') {
            const std::size_t close = t.find('>', i);
            const std::size_t end = close == std::string_view::npos ? t.size() : close + 1;
            emit(SfzToken{ascii_lower(t.substr(i, end - i)), {}, true});
            i = end;
            continue;
        }
        const std::size_t n = name_run(t, i);
        // An opcode needs a name run directly followed by '='.
        if (n != 0 && i + n < t.size() && t[i + n] == '=') {
            const std::size_t start = i + n + 1;
            std::size_t p = start;
            // The value runs until a '<', or until a name run that starts after a blank or '>' is
            // followed by '='. For example, "sample=My Piano.wav lokey=60" gives "My Piano.wav":
            // "Piano" is not followed by '=', but "lokey" is.
            while (p < t.size()) {
                if (t[p] == '<') {
                    break;
                }
                // p starts just after '=', so t[p - 1] is always inside the text.
                if (blank(t[p - 1]) || t[p - 1] == '>') {
                    const std::size_t m = name_run(t, p);
                    if (m != 0 && p + m < t.size() && t[p + m] == '=') {
                        break;
                    }
                    if (m != 0) {
                        p += m;  // bytes inside a run follow a name byte: no candidates
                        continue;
                    }
                }
                ++p;
            }
            // The name is lower-cased; the value keeps its case and only loses surrounding white
            // space.
            emit(SfzToken{ascii_lower(t.substr(i, n)), trim_white(t.substr(start, p - start)), false});
            i = p;
            continue;
        }
        // A name run not followed by '=' is skipped whole; any other byte, such as a stray '=', is
        // skipped singly.
        i += n == 0 ? 1 : n;
    }
}

}  // namespace

std::vector<SfzToken> tokenize_sfz(std::string_view t) {
    std::vector<SfzToken> tokens;
    scan_sfz(t, [&](SfzToken&& tok) { tokens.push_back(std::move(tok)); });
    return tokens;
}

std::optional<std::int32_t> parse_note_name(std::string_view text) {
    // Decimal integers are tried first, so "60" stays 60.
    if (const auto n = parse_i32(text)) {
        return n;
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // These are the octave-0 keys of a through g, so c4 is 12 + 48 = 60 and a4 is 21 + 48 = 69.
    static constexpr std::array<std::int32_t, 7> base{21, 23, 12, 14, 16, 17, 19};
    const char first = static_cast<char>(text[0] >= 'A' && text[0] <= 'Z' ? text[0] - 'A' + 'a' : text[0]);
    if (first < 'a' || first > 'g') {
        return std::nullopt;
    }
    std::string_view rest = text.substr(1);
    std::int32_t mark = 0;
    // A '#' raises the note by a semitone and a 'b' or 'B' lowers it; "bb4" gives 23 - 1 + 48 =
    // 70.
    if (!rest.empty() && rest[0] == '#') {
        mark = 1;
        rest.remove_prefix(1);
    } else if (!rest.empty() && (rest[0] == 'b' || rest[0] == 'B')) {
        mark = -1;
        rest.remove_prefix(1);
    }
    const auto octave = parse_i32(rest);
    if (!octave) {
        return std::nullopt;
    }
    // Unsigned arithmetic wraps instead of overflowing; "c-1" gives 12 + 12 * -1 = 0.
    const std::uint32_t key = static_cast<std::uint32_t>(base[first - 'a'] + mark) +
                              12u * static_cast<std::uint32_t>(*octave);
    return static_cast<std::int32_t>(key);
}

void apply_sfz_opcode(SfzSettings& s, std::string_view name, std::string_view value) {
    const auto& table = opcode_table();
    if (const auto it = table.find(name); it != table.end()) {
        it->second(s, value);
        return;
    }
    // Unknown opcodes with these prefixes drop the region, as does a positive locc value; every
    // other unknown opcode is ignored.
    if (name.starts_with("on_lo") || name.starts_with("on_hi") || name.starts_with("sw_")) {
        s.dropped = true;
    } else if (name.starts_with("locc")) {
        const auto v = parse_float(value);
        if (v && *v > 0.0f) {
            s.dropped = true;
        }
    }
}

namespace {

// Turns one region's settings into a region with its sample; false when its sample fails
// (then out.error is set).
bool add_region(const SfzSettings& s, const std::string& default_path, const std::string& folder,
                SampleCache& cache, SfzLoad& out) {
    // Dropped regions, regions without a sample and sample names with a leading '*' are skipped
    // without error.
    if (s.dropped || s.sample.empty() || s.sample.front() == '*') {
        return true;
    }
    const SampleLoad found = load_region_sample(default_path, std::string(s.sample), folder, cache, out.samples);
    if (!found.sample) {
        out.error = found.error;
        return false;
    }
    // On success found.sample->index indexes out.samples.
    const std::uint64_t frames = out.samples[found.sample->index].frames;
    const auto& file_loop = found.sample->loop;
    SoundRegion r;
    r.sample = found.sample->index;
    // Offsets past the sample clamp to its length.
    r.offset = std::min(s.offset, frames);
    // The SFZ end is the last frame played, so one is added: end=999 gives an exclusive end of
    // 1000. Negative values count as 0, and the result is capped at frames.
    if (s.end) {
        const auto e = static_cast<std::uint64_t>(std::max<std::int64_t>(*s.end, 0));
        r.end = std::min(saturating_add(e, 1), frames);
    } else {
        r.end = frames;
    }
    // The loop opcodes are inclusive, hence the +1. With both set they override the file's loop;
    // with one set, the other comes from the file's loop; with neither and no file loop, the loop
    // fields stay as constructed.
    if (s.loop_start && s.loop_end) {
        r.loop_start = *s.loop_start;
        r.loop_end = saturating_add(*s.loop_end, 1);
    } else if (file_loop) {
        r.loop_start = s.loop_start.value_or(file_loop->start);
        r.loop_end = s.loop_end ? saturating_add(*s.loop_end, 1) : file_loop->end;
    }
    r.onset = 0;
    r.lokey = s.lokey;
    r.hikey = s.hikey;
    r.lovel = s.lovel;
    r.hivel = s.hivel;
    r.lorand = s.lorand;
    r.hirand = s.hirand;
    // Without a center, the key center is 60.
    r.pitch_keycenter = s.pitch_keycenter.value_or(60.0f);
    r.pitch_keytrack = s.pitch_keytrack;
    // Result is in semitones: transpose 2 with tune 50 gives 2.5.
    r.tune = s.transpose + s.tune / 100.0f;
    // Converts decibels to linear gain: -6 gives about 0.50 and 0 gives 1.
    r.volume = std::pow(10.0f, s.volume / 20.0f);
    r.amp_veltrack = s.amp_veltrack;
    r.pan = s.pan;
    r.ampeg_delay = s.ampeg_delay;
    r.ampeg_attack = s.ampeg_attack;
    r.ampeg_hold = s.ampeg_hold;
    r.ampeg_decay = s.ampeg_decay;
    r.ampeg_sustain = s.ampeg_sustain;
    r.ampeg_release = s.ampeg_release;
    r.rt_decay = s.rt_decay;
    // Without loop_mode, a sample with a file loop loops continuously; an unrecognised mode, such
    // as one_shot, plays without a loop.
    if (!s.loop_mode) {
        r.loop_mode = file_loop ? loop_continuous : loop_none;
    } else if (*s.loop_mode == "loop_continuous") {
        r.loop_mode = loop_continuous;
    } else if (*s.loop_mode == "loop_sustain") {
        r.loop_mode = loop_sustain;
    } else {
        r.loop_mode = loop_none;
    }
    r.trigger = s.trigger;
    // Past the cap the region is dropped but true is still returned, so loading continues.
    if (out.regions.size() < max_regions) {
        out.regions.push_back(r);
    }
    return true;
}

}  // namespace

SfzLoad load_sfz_text(std::string_view text, const std::string& folder) {
    SfzLoad out;
    // The last default_path of any control section applies to every region, also to
    // regions written before it, so it is found first.
    std::string default_path;
    // True while the last header was <control>.
    bool control = false;
    scan_sfz(text, [&](SfzToken&& tok) {
        if (tok.header) {
            control = tok.key == "<control>";
        } else if (control && tok.key == "default_path") {
            default_path = std::string(tok.value);
            // Backslashes become slashes, so the path joins like other paths.
            std::replace(default_path.begin(), default_path.end(), '\\', '/');
        }
    });

    SampleCache cache;
    Levels levels;
    int level = 0;  // -1: none
    control = false;
    bool region_open = false;
    bool failed = false;
    // Emits the open region at most once; after a failure, nothing more is added.
    const auto close_region = [&] {
        if (region_open && !failed) {
            failed = !add_region(levels.region_settings(), default_path, folder, cache, out);
        }
        region_open = false;
    };
    // Opcodes before any header land in level 0.
    scan_sfz(text, [&](SfzToken&& tok) {
        if (failed) {
            return;
        }
        // Every header first closes the open region, so a region's own opcodes are exactly those
        // between its header and the next header.
        if (tok.header) {
            close_region();
            control = false;
            if (tok.key == "<global>") {
                level = 0;
            } else if (tok.key == "<master>") {
                level = 1;
            } else if (tok.key == "<group>") {
                level = 2;
            } else if (tok.key == "<region>") {
                level = 3;
                region_open = true;
            } else {
                // Unrecognised headers, <control> among them, set level -1, so their opcodes are
                // ignored until the next known header.
                control = tok.key == "<control>";
                level = -1;
                return;
            }
            // Resets this level and every deeper one; for example, <group> discards the previous
            // group's and region's opcodes but keeps global and master.
            levels.clear_from(level);
            return;
        }
        if (!control && level >= 0) {
            levels.add(level, std::move(tok.key), tok.value);
        }
    });
    // The last region has no following header to close it.
    close_region();
    // On failure, out.error stays set and the partial samples and regions are discarded.
    if (failed) {
        out.samples.clear();
        out.regions.clear();
    }
    return out;
}

SfzLoad load_sfz(const std::string& path) {
    // Each load gets a fresh defines state, starting at include depth 0.
    SfzDefines defines;
    SfzText text = read_sfz_text(path, defines, 0);
    if (!text.error.empty()) {
        SfzLoad out;
        out.error = text.error;
        return out;
    }
    // Samples are looked up relative to the file's own folder.
    return load_sfz_text(text.text, os::parent_folder(path));
}

}  // namespace tarsel
