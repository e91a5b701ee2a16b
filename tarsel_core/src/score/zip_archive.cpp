/*
 * Parses a ZIP archive held in memory and extracts its entries. open() finds the
 * end-of-central-directory record, follows the ZIP64 locator when 32-bit fields are saturated, and
 * fills entries_ from the central directory; the other calls rely on it having succeeded.
 * open_entry() checks one entry's local header and data span, read() builds on it to copy or
 * inflate the bytes and check the CRC-32, charging declared sizes to inflated_total_, and
 * read_text() adds a UTF-8 check. All positions are byte offsets into the caller's buffer, which
 * the archive keeps only as a view.
 */
#include "score/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "score/xml_tokenizer.h"

namespace tarsel {
namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint16_t kZip64Extra = 0x0001;

// Reads little-endian values at offset `at` with no bounds checks, so callers first make room sure
// with has() or through the search limits.
struct Cursor {
    std::span<const std::uint8_t> b;
    std::uint64_t at;
    // Written as a subtraction so that a large `at` or `n` cannot wrap: with 100 bytes and at =
    // 90, it is true for n up to 10.
    bool has(std::uint64_t n) const { return at <= b.size() && n <= b.size() - at; }
    std::uint16_t u16(std::uint64_t off) const {
        return static_cast<std::uint16_t>(b[at + off] | (b[at + off + 1] << 8));
    }
    std::uint32_t u32(std::uint64_t off) const {
        return static_cast<std::uint32_t>(u16(off)) | (static_cast<std::uint32_t>(u16(off + 2)) << 16);
    }
    std::uint64_t u64(std::uint64_t off) const {
        return static_cast<std::uint64_t>(u32(off)) | (static_cast<std::uint64_t>(u32(off + 4)) << 32);
    }
};

}  // namespace

bool ZipArchive::open(std::span<const std::uint8_t> bytes) {
    bytes_ = bytes;
    entries_.clear();
    inflated_total_ = 0;
    if (bytes.size() < 22) return false;
    // The end record sits in the last 22 bytes plus a comment of up to 65535 bytes.
    const std::uint64_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
    // Scans backward one byte at a time, and a match must also have its comment length reach
    // exactly the end of the buffer: in a 100-byte archive with a 10-byte comment the record is
    // accepted at 68, since 68 + 22 + 10 = 100.
    std::uint64_t eocd = bytes.size() - 22;
    while (true) {
        Cursor c{bytes, eocd};
        if (c.u32(0) == kEndOfDirectory && eocd + 22 + c.u16(20) == bytes.size()) break;
        if (eocd == lowest) return false;
        --eocd;
    }
    Cursor end{bytes, eocd};
    std::uint64_t count = end.u16(10);
    std::uint64_t dir_size = end.u32(12);
    std::uint64_t dir_offset = end.u32(16);
    // Any saturated field means the real values live in the ZIP64 end record. Its offset is read
    // at byte 8 of the 20-byte locator that sits just before the end record.
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        if (eocd < 20) return false;
        Cursor loc{bytes, eocd - 20};
        if (loc.u32(0) != kZip64Locator) return false;
        Cursor z{bytes, loc.u64(8)};
        if (!z.has(56) || z.u32(0) != kZip64EndOfDirectory) return false;
        count = z.u64(32);
        dir_size = z.u64(40);
        dir_offset = z.u64(48);
    }
    Cursor dir{bytes, dir_offset};
    if (!dir.has(dir_size)) return false;
    // Each directory record takes at least 46 bytes, which bounds a forged count.
    if (count > dir_size / 46) return false;
    entries_.reserve(count);
    Cursor c{bytes, dir_offset};
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!c.has(46) || c.u32(0) != kDirectoryEntry) return false;
        Entry e;
        e.flags = c.u16(8);
        e.method = c.u16(10);
        e.crc32 = c.u32(16);
        e.compressed_size = c.u32(20);
        e.size = c.u32(24);
        const std::uint64_t name_len = c.u16(28), extra_len = c.u16(30), comment_len = c.u16(32);
        e.local_offset = c.u32(42);
        if (!c.has(46 + name_len + extra_len + comment_len)) return false;
        e.name.assign(reinterpret_cast<const char*>(bytes.data() + c.at + 46), name_len);
        // ZIP64 sizes and offset replace the 32-bit fields that are all ones, in this order.
        Cursor x{bytes, c.at + 46 + name_len};
        const std::uint64_t extra_end = x.at + extra_len;
        // Walks the extra-field blocks, each a 2-byte id and a 2-byte length. A block that would
        // run past the extra area ends the walk without failing.
        while (x.at + 4 <= extra_end) {
            const std::uint16_t id = x.u16(0), len = x.u16(2);
            if (x.at + 4 + len > extra_end) break;
            if (id == kZip64Extra) {
                std::uint64_t off = 4;
                // Only a field still equal to the marker takes 8 bytes, so when only local_offset
                // is all ones, its value is the first 8 bytes of the block's data. A block too
                // short for a field leaves that field unchanged.
                auto take = [&](std::uint64_t& field, std::uint64_t marker) {
                    if (field != marker) return;
                    if (off + 8 > 4u + len) return;
                    field = x.u64(off);
                    off += 8;
                };
                take(e.size, 0xFFFFFFFF);
                take(e.compressed_size, 0xFFFFFFFF);
                take(e.local_offset, 0xFFFFFFFF);
            }
            x.at += 4 + len;
        }
        entries_.push_back(std::move(e));
        c.at += 46 + name_len + extra_len + comment_len;
    }
    return true;
}

bool ZipArchive::open_entry(std::size_t index, std::uint64_t* data_offset) const {
    if (index >= entries_.size()) return false;
    const Entry& e = entries_[index];
    if (e.flags & 0x1) return false;  // encrypted
    if (e.method != 0 && e.method != 8) return false;
    Cursor local{bytes_, e.local_offset};
    if (!local.has(30) || local.u32(0) != kLocalHeader) return false;
    // The data follows the local header's own name and extra lengths, which may differ from the
    // directory's, so they are read here rather than reused.
    const std::uint64_t start = e.local_offset + 30 + local.u16(26) + local.u16(28);
    Cursor data{bytes_, start};
    if (!data.has(e.compressed_size)) return false;
    // A stored entry is not compressed, so its two sizes must agree.
    if (e.method == 0 && e.compressed_size != e.size) return false;
    if (data_offset) *data_offset = start;
    return true;
}

bool ZipArchive::find(std::string_view name, std::size_t& index) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == name) {
            index = i;
            return true;
        }
    }
    return false;
}

bool ZipArchive::read(std::size_t index, std::vector<std::uint8_t>& out) {
    out.clear();
    std::uint64_t offset = 0;
    if (!open_entry(index, &offset)) return false;
    const Entry& e = entries_[index];
    // Compared by subtraction so that the sum cannot overflow. The declared size is charged before
    // decoding, so a read that then fails still counts against the limit.
    if (e.size > kMaxTotalBytes - inflated_total_) return false;
    inflated_total_ += e.size;
    const std::uint8_t* src = bytes_.data() + offset;
    if (e.method == 0) {
        out.assign(src, src + e.size);
    } else {
        // One spare byte shows an entry that inflates beyond its declared size.
        if (e.compressed_size > std::numeric_limits<uInt>::max()) return false;
        out.resize(e.size + 1);
        z_stream z{};
        // Negative window bits select raw deflate, because ZIP entries carry no zlib header or
        // trailer.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
        z.next_in = const_cast<Bytef*>(src);
        z.avail_in = static_cast<uInt>(e.compressed_size);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(e.size + 1);
        // A single call with Z_FINISH succeeds only on Z_STREAM_END with exactly e.size bytes out;
        // a stream that runs long fills the spare byte instead.
        const int rc = inflate(&z, Z_FINISH);
        const bool complete = rc == Z_STREAM_END && z.total_out == e.size;
        inflateEnd(&z);
        // Drops the spare byte on every path, failure included.
        out.resize(e.size);
        if (!complete) return false;
    }
    // Starting from 0 gives the standard CRC-32 that ZIP stores.
    const uLong crc = crc32_z(0L, out.data(), out.size());
    return static_cast<std::uint32_t>(crc) == e.crc32;
}

bool ZipArchive::read_text(std::size_t index, std::string& out) {
    std::vector<std::uint8_t> bytes;
    if (!read(index, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return is_valid_utf8(out);
}

}  // namespace tarsel
