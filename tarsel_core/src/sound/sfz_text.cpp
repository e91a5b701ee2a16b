/*
 * Preprocesses an SFZ file into plain text. read_file reads each file whole, strips block and line
 * comments line by line, records #define lines, substitutes defines into later lines, and inlines
 * #include files by recursing with the same SfzDefines. That shared state carries the defines and
 * three budgets: file bytes read, bytes scanned for substitution, and output text. Exceeding any
 * budget, nesting past max_depth or an unreadable file throws a Failure, which read_sfz_text turns
 * into an error code with empty text.
 */
#include "sound/sfz_text.h"

#include "core/text.h"
#include "os/files.h"

#include <memory>
#include <string_view>

namespace tarsel {

namespace {

constexpr int max_depth = 8;
constexpr std::size_t max_line = 1u << 20;

struct Failure {
    const char* code;
};

bool read_whole(const std::string& path, std::uint64_t size, std::string& out) {
    // Reads exactly `size` bytes; a short read or a stream failure gives false.
    const auto f = os::InFile::open(path);
    if (!f) {
        return false;
    }
    out.resize(size);
    // A file that grew since its status was read keeps the size that was charged.
    return f->read(out.data(), size) == size && !f->failed();
}

// Replaces every occurrence of `name` by `value`, left to right, without searching the
// inserted text again. Charges the bytes scanned to the load's work budget.
void substitute(std::string& line, const std::string& name, const std::string& value, SfzDefines& defines) {
    // Each call costs the line length plus one, even without a match, so many defines over many
    // lines use up the budget.
    if (defines.work_left < line.size() + 1) {
        throw Failure{"sfz"};
    }
    defines.work_left -= line.size() + 1;
    if (name.size() > line.size()) {
        return;
    }
    std::size_t at = line.find(name);
    if (at == std::string::npos) {
        return;
    }
    std::string out;
    std::size_t from = 0;
    // Matching resumes after each replaced occurrence, so a value containing the name is not
    // expanded again: name "$x" with value "$x$x" turns line "$x" into "$x$x".
    while (at != std::string::npos) {
        out.append(line, from, at - from);
        out.append(value);
        from = at + name.size();
        if (out.size() > max_line + line.size()) {
            break;  // already too long; the caller's check fails the load
        }
        at = line.find(name, from);
    }
    // After an early break the tail is left off, since the load fails anyway.
    if (at == std::string::npos) {
        out.append(line, from, std::string::npos);
    }
    line = std::move(out);
}

void split_white(std::string_view t, std::vector<std::string_view>& pieces) {
    std::size_t i = 0;
    while (i < t.size()) {
        // white_space_at gives the byte length of the white space at i, or 0 if there is none.
        while (i < t.size() && white_space_at(t, i) != 0) {
            i += white_space_at(t, i);
        }
        const std::size_t start = i;
        while (i < t.size() && white_space_at(t, i) == 0) {
            ++i;
        }
        if (i > start) {
            pieces.push_back(t.substr(start, i - start));
        }
    }
}

void append_text(std::string& out, std::string_view piece, SfzDefines& defines) {
    // Output is charged against the text budget before it is appended.
    if (defines.text_left < piece.size()) {
        throw Failure{"sfz"};
    }
    defines.text_left -= piece.size();
    out.append(piece);
}

std::string read_file(const std::string& path, SfzDefines& defines, int depth) {
    // Includes nested beyond max_depth fail the load.
    if (depth > max_depth) {
        throw Failure{"sfz"};
    }
    const auto size = os::regular_file_size(path);
    if (!size) {
        throw Failure{"open"};
    }
    // The file's size is charged before reading, and the charge adds up across every file in the
    // include tree.
    if (*size > defines.budget) {
        throw Failure{"sfz"};
    }
    defines.budget -= *size;
    std::string content;
    // The content must be valid UTF-8.
    if (!read_whole(path, *size, content) || !is_valid_utf8(content)) {
        throw Failure{"open"};
    }
    // A byte-order mark would hide a directive on the first line.
    std::string_view rest(content);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
    }
    const std::string folder = os::parent_folder(path);
    std::string out;
    bool in_comment = false;
    std::vector<std::string_view> pieces;
    while (!rest.empty()) {
        // Lines are split at '\n', and one trailing '\r' is dropped.
        std::size_t nl = rest.find('\n');
        std::string line;
        if (nl == std::string_view::npos) {
            line = std::string(rest);
            rest = {};
        } else {
            line = std::string(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
        }
        // Lines wholly inside an open block comment produce no output at all.
        if (in_comment) {
            const auto close = line.find("*/");
            if (close == std::string::npos) {
                continue;
            }
            line.erase(0, close + 2);
            in_comment = false;
        }
        for (;;) {
            const auto open = line.find("/*");
            if (open == std::string::npos) {
                break;
            }
            const auto close = line.find("*/", open + 2);
            if (close == std::string::npos) {
                line.erase(open);
                in_comment = true;
                break;
            }
            line[open] = ' ';
            line.erase(open + 1, close + 1 - open);
        }
        // Line comments are cut after block comments, so a "//" inside a block comment cannot hide
        // its close.
        if (const auto slashes = line.find("//"); slashes != std::string::npos) {
            line.erase(slashes);
        }
        const std::string_view trimmed = trim_white(line);
        // Only the first two pieces count. A define line produces no output, and a define applies
        // only to lines after it, including lines of files included later.
        if (trimmed.size() >= 7 && trimmed.substr(0, 7) == "#define") {
            pieces.clear();
            split_white(trimmed.substr(7), pieces);
            if (pieces.size() >= 2) {
                defines.by_length[pieces[0].size()].emplace_back(pieces[0], pieces[1]);
            }
            continue;
        }
        // Each define is applied in turn to the result of the previous ones, and the line length
        // is checked after each.
        for (const auto& [length, group] : defines.by_length) {
            for (const auto& [name, value] : group) {
                substitute(line, name, value, defines);
                if (line.size() > max_line) {
                    throw Failure{"sfz"};
                }
            }
        }
        const std::string_view t = trim_white(line);
        // Defines are substituted before this check, so an include path may use them.
        if (t.substr(0, 8) == "#include") {
            std::string p(trim_white(t.substr(8)));
            // Surrounding double quotes are stripped.
            const auto first = p.find_first_not_of('"');
            const auto last = p.find_last_not_of('"');
            p = first == std::string::npos ? std::string() : p.substr(first, last - first + 1);
            for (char& c : p) {
                if (c == '\\') {
                    c = '/';
                }
            }
            // A path starting with '/' or with a drive prefix such as "C:" fails the load; any
            // other path is joined to the including file's folder.
            if (!p.empty() && (p[0] == '/' || (p.size() > 1 && p[1] == ':'))) {
                throw Failure{"sfz"};
            }
            // The included text was charged to the text budget as it was made.
            out.append(read_file(os::join_path(folder, p), defines, depth + 1));
            append_text(out, "\n", defines);
            continue;
        }
        append_text(out, line, defines);
        append_text(out, "\n", defines);
    }
    return out;
}

}  // namespace

SfzText read_sfz_text(const std::string& path, SfzDefines& defines, int depth) {
    // Only Failure is caught; its code is "sfz" or "open".
    try {
        return {read_file(path, defines, depth), {}};
    } catch (const Failure& f) {
        return {{}, f.code};
    }
}

}  // namespace tarsel
