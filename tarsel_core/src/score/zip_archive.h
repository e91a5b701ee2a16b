// A reader of ZIP archives held in memory: the central directory (ZIP64 included), and
// entries stored plainly or compressed with deflate, checked against their CRC-32.
// Entry names are the stored bytes, undecoded. Every failure is a plain `false`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

class ZipArchive {
public:
    struct Entry {
        std::string name;
        std::uint64_t local_offset = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t size = 0;
        std::uint32_t crc32 = 0;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
    };

    // Everything read from one archive together may inflate to at most this many bytes.
    static constexpr std::uint64_t kMaxTotalBytes = 256ull << 20;

    // False when no valid central directory is found. The bytes must outlive the archive.
    bool open(std::span<const std::uint8_t> bytes);

    std::size_t size() const { return entries_.size(); }
    const Entry& entry(std::size_t index) const { return entries_[index]; }

    // Checks that the entry can be read: not encrypted, stored or deflated, with a local
    // header and data inside the archive. Returns the data's offset through `data_offset`.
    bool open_entry(std::size_t index, std::uint64_t* data_offset = nullptr) const;
    // The first entry whose stored name equals `name` byte for byte.
    bool find(std::string_view name, std::size_t& index) const;
    // Decompresses the whole entry; fails on any decoding error, a size other than the
    // declared one, a CRC-32 mismatch or the archive-wide limit.
    bool read(std::size_t index, std::vector<std::uint8_t>& out);
    // As read(), and the bytes must be valid UTF-8.
    bool read_text(std::size_t index, std::string& out);

private:
    std::span<const std::uint8_t> bytes_;
    std::vector<Entry> entries_;
    std::uint64_t inflated_total_ = 0;
};

}  // namespace tarsel
