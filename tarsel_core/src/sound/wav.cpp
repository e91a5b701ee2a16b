/*
 * Writes WAV files and their headers, and parses WAV bytes into sound samples. header lays out the
 * canonical 44-byte RIFF/fmt/data header in little-endian order, and both wav_pcm16_header and
 * write_wav_float_stereo use it. write_wav_float_stereo streams the float bits through a buffer
 * into a temporary file, which is renamed over the target only after a clean close. read_wav_bytes
 * walks the RIFF chunks through the bounds-checked Reader and takes the format, the data extent
 * and the sampler chunk's first loop. It then either points the sample at the mapped bytes or
 * converts every value to 16 bits. read_wav_sample maps a path and hands the map to
 * read_wav_bytes.
 */
#include "sound/wav.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "os/files.h"

namespace tarsel {

namespace {

// Stores the low 16 bits of v as two little-endian bytes; higher bits are dropped.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Stores v as four little-endian bytes, whatever the host byte order.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::array<std::uint8_t, 44> header(std::uint16_t format, std::uint16_t channels,
                                    std::uint32_t rate, std::uint32_t byte_rate,
                                    std::uint16_t block_align, std::uint16_t bits,
                                    std::uint64_t data_size) {
    // Clamping keeps size + 36 from wrapping the 32-bit RIFF size, since wav_max_data_size + 36 is
    // exactly 0xFFFFFFFF; larger data sizes are stated as this value.
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_size, wav_max_data_size));
    std::array<std::uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: "WAVE" (4), the fmt chunk (8 + 16)
    // and the data chunk header (8), 36 in all, plus the data.
    put32(h.data() + 4, size + 36);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    // A fmt body of 16 bytes is the plain layout with no extension, which puts the data chunk at
    // offset 36.
    put32(h.data() + 16, 16);
    put16(h.data() + 20, format);
    put16(h.data() + 22, channels);
    put32(h.data() + 24, rate);
    put32(h.data() + 28, byte_rate);
    put16(h.data() + 32, block_align);
    put16(h.data() + 34, bits);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, size);
    return h;
}

// Numbers each temporary file of this process; together with the process id it keeps concurrent
// writes, in threads or processes, from sharing a name.
std::atomic<unsigned> temp_counter{0};

long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

}  // namespace

std::array<std::uint8_t, 44> wav_pcm16_header(std::uint16_t channels, std::uint32_t rate,
                                              std::uint64_t data_size) {
    // Bytes per frame are two per channel: stereo gives a block of 4 and, at 44100 Hz, a byte rate
    // of 176400.
    const std::uint32_t block = static_cast<std::uint32_t>(channels) * 2u;
    return header(1, channels, rate, rate * block, static_cast<std::uint16_t>(block), 16, data_size);
}

bool write_wav_float_stereo(const std::string& path, double rate, std::span<const float> frames) {
    std::uint32_t r = 0;
    // NaN and non-positive rates fail both tests and leave r at 0; 48000.7 truncates to 48000.
    if (rate >= 4294967295.0) {
        r = 0xFFFFFFFFu;
    } else if (rate > 0) {
        r = static_cast<std::uint32_t>(rate);
    }
    // Rates above 536870911 Hz do not fit the byte-rate field; it then states the largest value.
    const std::uint64_t byte_rate64 = static_cast<std::uint64_t>(r) * 8;
    // 8 bytes per frame: two channels of 4-byte floats.
    const auto byte_rate = static_cast<std::uint32_t>(std::min<std::uint64_t>(byte_rate64, 0xFFFFFFFFu));
    // A trailing unpaired float is left out of the file.
    const std::uint64_t frame_count = frames.size() / 2;
    // Format tag 3 is IEEE float, where tag 1 above is integer PCM.
    const auto h = header(3, 2, r, byte_rate, 8, 32, frame_count * 8);

    // The temporary name sits beside path, e.g. "out.wav.part-1234-0", so the rename does not move
    // the file to another directory.
    const std::string temp = path + ".part-" + std::to_string(process_id()) + "-" + std::to_string(temp_counter.fetch_add(1));
    auto out = os::OutFile::create(temp);
    if (!out) {
        return false;
    }
    // ok turns false at the first failed write, and every later write is then skipped.
    bool ok = out->write_all(h.data(), h.size());
    // 256 KiB per write: each system call has a fixed cost, paid per write.
    std::vector<std::uint8_t> buffer(std::size_t{1} << 18);
    std::size_t used = 0;
    static_assert(sizeof(float) == 4);
    for (std::uint64_t i = 0; i < frame_count * 2 && ok; ++i) {
        // Little-endian bytes of the float, whatever the host order.
        std::uint32_t bits;
        std::memcpy(&bits, &frames[i], 4);
        put32(buffer.data() + used, bits);
        used += 4;
        // The buffer size is a multiple of 4, so it fills exactly and is flushed whole.
        if (used == buffer.size()) {
            ok = out->write_all(buffer.data(), used);
            used = 0;
        }
    }
    ok = ok && out->write_all(buffer.data(), used);
    // close is evaluated before ok, so the file is closed even after a failed write.
    ok = out->close() && ok;
    // The rename runs only after every write and the close succeeded, so path is replaced only by
    // a complete file.
    ok = ok && os::rename_file(temp, path);
    if (!ok) {
        os::remove_file(temp);
    }
    return ok;
}

namespace {

// Little-endian reads bounded by size; data may be null when size is 0.
struct Reader {
    const std::uint8_t* data;
    std::uint64_t size;

    // A field that would reach past the end reads as 0.
    std::uint32_t u16(std::uint64_t at) const {
        // Testing at <= size first keeps size - at from wrapping below zero.
        return at <= size && size - at >= 2 ? static_cast<std::uint32_t>(data[at] | (data[at + 1] << 8)) : 0;
    }
    std::uint32_t u32(std::uint64_t at) const {
        if (at > size || size - at < 4) {
            return 0;
        }
        return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
               (static_cast<std::uint32_t>(data[at + 2]) << 16) |
               (static_cast<std::uint32_t>(data[at + 3]) << 24);
    }
    bool id(std::uint64_t at, const char* four) const {
        return at <= size && size - at >= 4 && std::memcmp(data + at, four, 4) == 0;
    }
};

std::int16_t to16(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    v = std::clamp(v, -1.0, 1.0);
    return static_cast<std::int16_t>(std::trunc(v * 32767.0));
}

}  // namespace

std::optional<WavSample> read_wav_bytes(const FileBytes& file, std::string& error) {
    // Set up front so that each early return reports "wav"; it is cleared only on success.
    error = "wav";
    // An empty FileBytes reads as zero bytes and fails the size test below.
    const Reader r{file ? file->data() : nullptr, file ? file->size() : 0};
    const std::uint64_t n = r.size;
    if (n < 12 || !r.id(0, "RIFF") || !r.id(8, "WAVE") || n < 20) {
        return std::nullopt;
    }
    std::uint32_t format = 0, channels = 0, rate = 0, bits = 0;
    std::optional<std::uint64_t> data_start;
    std::uint64_t data_length = 0;
    std::optional<FileLoop> loop;
    // Chunks start after "RIFF", its size and "WAVE"; the loop needs a full 8-byte chunk header at
    // q.
    std::uint64_t q = 12;
    while (q + 8 <= n) {
        const std::uint64_t body = q + 8;
        // A repeated chunk overwrites whatever an earlier chunk of the same kind set.
        const std::uint64_t size = r.u32(q + 4);
        if (r.id(q, "fmt ")) {
            format = r.u16(body);
            channels = r.u16(body + 2);
            rate = r.u32(body + 4);
            // Bits per sample follow format (2), channels (2), rate (4), byte rate (4) and block
            // align (2).
            bits = r.u16(body + 14);
            // 65534 is WAVE_FORMAT_EXTENSIBLE; its sub-format GUID at offset 24 begins with the
            // real format code.
            if (format == 65534) {
                format = r.u16(body + 24);
            }
        } else if (r.id(q, "data")) {
            data_start = body;
            // A data chunk that claims more than the file holds is cut to the bytes present.
            data_length = std::min(size, n - body);
        } else if (r.id(q, "smpl")) {
            // Offset 28 holds the loop count. The first loop's start and inclusive end are at 44
            // and 48, so an end of 999 gives the exclusive end 1000.
            if (r.u32(body + 28) != 0) {
                loop = FileLoop{r.u32(body + 44), static_cast<std::uint64_t>(r.u32(body + 48)) + 1};
            }
        }
        // Odd-sized chunks carry a pad byte. q is 64-bit, so a huge size only moves q past n and
        // ends the walk.
        q = body + size + (size & 1);
    }
    if (!data_start || (channels != 1 && channels != 2) || rate == 0) {
        return std::nullopt;
    }
    // Bytes per sample are rounded up, so 24 bits gives 3. With 0 bits b is 0, and frame_size is
    // held at 1 so the division below never divides by zero.
    const std::uint64_t b = (bits + 7) / 8;
    const std::uint64_t frame_size = std::max<std::uint64_t>(b * channels, 1);
    const std::uint64_t frames = data_length / frame_size;

    WavSample out;
    out.sample.channels = channels;
    out.sample.frames = frames;
    out.sample.rate = static_cast<float>(rate);
    out.loop = loop;
    // An even offset keeps every 16-bit value on a 2-byte boundary within the map, so the mapped
    // bytes serve as the sample without a copy.
    if (*data_start % 2 == 0 && format == 1 && bits == 16) {
        out.sample.data = MappedSamples{file, *data_start};
        error.clear();
        return out;
    }
    const std::uint64_t count = frames * channels;
    std::vector<std::int16_t> samples;
    // With no whole frame the format is not checked, and an empty sample is returned.
    if (count != 0) {
        const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
        const bool ieee = format == 3 && bits == 32;
        if (!pcm && !ieee) {
            return std::nullopt;
        }
        samples.resize(count);
        // count * b never exceeds data_length, which never exceeds n - data_start, so p stays
        // inside the map.
        const std::uint8_t* p = r.data + *data_start;
        for (std::uint64_t i = 0; i < count; ++i, p += b) {
            double v = 0;
            if (ieee) {
                const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                        (static_cast<std::uint32_t>(p[2]) << 16) |
                                        (static_cast<std::uint32_t>(p[3]) << 24);
                float f;
                std::memcpy(&f, &u, 4);
                v = f;
            } else if (bits == 8) {
                // 8-bit PCM is unsigned around 128: 0 gives -1.0, 128 gives 0 and 255 gives
                // 0.9921875.
                v = (static_cast<int>(p[0]) - 128) / 128.0;
            } else if (bits == 16) {
                v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))) / 32768.0;
            } else if (bits == 24) {
                const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                        (static_cast<std::uint32_t>(p[2]) << 16);
                // Shifting the 24 bits to the top and back sign-extends them, so 0xFFFFFF gives
                // -1.
                const auto s = static_cast<std::int32_t>(u << 8) >> 8;
                v = s / 8388608.0;
            } else {
                const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                        (static_cast<std::uint32_t>(p[2]) << 16) |
                                        (static_cast<std::uint32_t>(p[3]) << 24);
                v = static_cast<std::int32_t>(u) / 2147483648.0;
            }
            // 16-bit input lands in a slightly narrower range through to16: 32767 becomes 32766
            // and -32768 becomes -32767.
            samples[i] = to16(v);
        }
    }
    out.sample.data = std::move(samples);
    error.clear();
    return out;
}

std::optional<WavSample> read_wav_sample(const std::string& path, std::string& error) {
    // map_file sets error itself when it fails.
    const FileBytes file = map_file(path, error);
    if (!file) {
        return std::nullopt;
    }
    return read_wav_bytes(file, error);
}

}  // namespace tarsel
