// Cuts a stream of concatenated JPEG pictures into whole pictures by their markers, the
// bytes arriving in reads of any size. The scan position is kept between reads, so a
// picture spread over many reads is scanned once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsel {

class MjpegSplitter {
public:
    // The most bytes one unfinished picture may hold by default: an uncompressed 8K picture
    // at three bytes a pixel is about 100 MB, and a camera's JPEG of it far less.
    static constexpr std::size_t default_max_pending = std::size_t{128} << 20;

    // A picture not finished within `max_pending` bytes is dropped, with every byte up to the
    // next start marker, so a peer that never ends a picture cannot grow the buffer without
    // bound: it stays under `max_pending` plus one feed.
    explicit MjpegSplitter(std::size_t max_pending = default_max_pending) : max_pending_(max_pending) {}

    // Appends `size` bytes and adds every picture they complete to `pictures`, in stream
    // order, each from its start marker (FF D8) to its end marker (FF D9) inclusive. Bytes
    // before a start marker are skipped; a picture whose markers fall out of step is
    // discarded up to the fault and the search for a start marker begins again. With `keep`
    // false complete pictures are cut and let go without being copied out.
    void feed(const std::uint8_t* data, std::size_t size, std::vector<std::vector<std::uint8_t>>& pictures,
              bool keep = true);

    // Bytes kept for pictures not yet complete.
    std::size_t pending() const { return buffer_.size(); }

private:
    void discard(std::size_t count);

    void cut(std::vector<std::vector<std::uint8_t>>& pictures, bool keep);
    void drop_if_too_long();

    std::size_t max_pending_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    bool in_picture_ = false;
    bool in_entropy_ = false;
};

}  // namespace tarsel
