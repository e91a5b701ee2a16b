#include "camera/mjpeg_split.h"

#include <algorithm>
#include <cstring>

namespace tarsel {

void MjpegSplitter::discard(std::size_t count) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
}

void MjpegSplitter::drop_if_too_long() {
    if (!in_picture_ || buffer_.size() <= max_pending_) return;
    // Every byte held belongs to the picture (scanned, or skipped inside a segment), so the
    // search for the next start marker goes on in the bytes still to come; the last byte may
    // be the 0xFF of one.
    const std::uint8_t last = buffer_.back();
    // The memory goes back too: a capacity grown for the runaway picture is not kept.
    std::vector<std::uint8_t>{last}.swap(buffer_);
    pos_ = 0;
    in_picture_ = false;
    in_entropy_ = false;
}

void MjpegSplitter::feed(const std::uint8_t* data, std::size_t size, std::vector<std::vector<std::uint8_t>>& pictures,
                         bool keep) {
    buffer_.insert(buffer_.end(), data, data + size);
    cut(pictures, keep);
    drop_if_too_long();
}

void MjpegSplitter::cut(std::vector<std::vector<std::uint8_t>>& pictures, bool keep) {
    for (;;) {
        const std::size_t n = buffer_.size();
        if (!in_picture_) {
            std::size_t i = pos_;
            while (i + 1 < n && !(buffer_[i] == 0xFF && buffer_[i + 1] == 0xD8)) ++i;
            if (i + 1 >= n) {
                // The last byte may be the 0xFF of a start marker cut by the read.
                if (n > 1) discard(n - 1);
                pos_ = 0;
                return;
            }
            discard(i);
            pos_ = 2;
            in_picture_ = true;
            in_entropy_ = false;
            continue;
        }
        if (in_entropy_) {
            if (pos_ + 1 >= n) return;
            // Entropy-coded bytes other than 0xFF are stepped over in one go.
            const void* ff = std::memchr(buffer_.data() + pos_, 0xFF, n - 1 - pos_);
            if (!ff) {
                pos_ = n - 1;
                return;
            }
            pos_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - buffer_.data());
            const std::uint8_t next = buffer_[pos_ + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                pos_ += 2;
                continue;
            }
            if (next == 0xFF) {
                pos_ += 1;
                continue;
            }
            // Any other marker (the end of image included) is read as outside entropy data.
            in_entropy_ = false;
            continue;
        }
        if (pos_ + 1 >= n) return;
        if (buffer_[pos_] != 0xFF) {
            discard(pos_ + 1);
            pos_ = 0;
            in_picture_ = false;
            continue;
        }
        const std::uint8_t marker = buffer_[pos_ + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            pos_ += 2;
        } else if (marker == 0xFF) {
            pos_ += 1;
        } else if (marker == 0xD9) {
            const std::size_t end = pos_ + 2;
            if (keep) pictures.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
            discard(end);
            pos_ = 0;
            in_picture_ = false;
        } else {
            if (pos_ + 3 >= n) return;
            const std::size_t length = (std::size_t{buffer_[pos_ + 2]} << 8) | buffer_[pos_ + 3];
            pos_ += 2 + std::max<std::size_t>(length, 2);
            if (marker == 0xDA) in_entropy_ = true;
        }
    }
}

}  // namespace tarsel
