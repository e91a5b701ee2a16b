// The stream readers shared by every platform: pure work over the InStream interface.
#include "os/streams.h"

#include <cstring>

#include "core/text.h"

namespace tarsel::os {

bool InStream::wait_readable(std::chrono::milliseconds) { return true; }

bool read_exact(InStream& in, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        std::ptrdiff_t n = in.read(at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_to_end(InStream& in) {
    std::string out;
    char buffer[65536];
    for (;;) {
        std::ptrdiff_t n = in.read(buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

std::string finish_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return utf8_lossy(raw);
}

}  // namespace

// "\n" is one byte in UTF-8 that never occurs inside a multi-byte sequence, so cutting at it
// first and repairing each line after gives the same text as repairing the whole stream.
std::optional<std::string> LineReader::next() {
    for (;;) {
        const char* base = pending_.data();
        if (scanned_ < pending_.size()) {
            const void* nl = std::memchr(base + scanned_, '\n', pending_.size() - scanned_);
            if (nl != nullptr) {
                std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
                std::string line = finish_line(std::string_view(base + start_, end - start_));
                start_ = scanned_ = end + 1;
                return line;
            }
            scanned_ = pending_.size();
        }
        if (ended_) {
            if (start_ == pending_.size()) return std::nullopt;
            std::string line = finish_line(std::string_view(pending_).substr(start_));
            start_ = scanned_ = pending_.size();
            return line;
        }
        // Lines already given are dropped before more is read, so pending_ holds at most
        // one unfinished line and one read's worth.
        if (start_ > 0) {
            pending_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        std::ptrdiff_t n = in_.read(buffer_, sizeof buffer_);
        if (n <= 0) {
            ended_ = true;
        } else {
            pending_.append(buffer_, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace tarsel::os
