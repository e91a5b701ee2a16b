// Finding a file whatever the letter case written, over the files seam's own status and
// listing calls: the same on every platform.
#include "os/files.h"

#include <algorithm>

namespace tarsel::os {

namespace {

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

}  // namespace

// The joined path is tried first: on a file system that matches names without regard to case
// (Windows) it is nearly always found at once; the part-by-part search serves the others.
std::string find_any_case(const std::string& folder, const std::string& relative, FolderListings& listings) {
    const std::string candidate = join_path(folder, relative);
    if (path_kind(candidate) != PathKind::missing) {
        return candidate;
    }
    std::string current = folder;
    std::size_t pos = 0;
    while (pos <= relative.size()) {
        std::size_t next = relative.find('/', pos);
        if (next == std::string::npos) {
            next = relative.size();
        }
        const std::string part = relative.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty()) {
            continue;
        }
        const std::string exact = join_path(current, part);
        if (path_kind(exact) != PathKind::missing) {
            current = exact;
            continue;
        }
        auto listed = listings.find(current);
        if (listed == listings.end()) {
            std::optional<std::vector<std::pair<std::string, std::string>>> lowered;
            if (const auto entries = list_folder(current)) {
                lowered.emplace();
                for (const std::string& name : *entries) {
                    lowered->emplace_back(ascii_lower(name), name);
                }
            }
            listed = listings.emplace(current, std::move(lowered)).first;
        }
        if (!listed->second) {
            return candidate;
        }
        const std::string wanted = ascii_lower(part);
        bool found = false;
        for (const auto& [lower, name] : *listed->second) {
            if (lower == wanted) {
                current = join_path(current, name);
                found = true;
                break;
            }
        }
        if (!found) {
            return candidate;
        }
    }
    return current;
}

}  // namespace tarsel::os
