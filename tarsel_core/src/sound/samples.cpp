/*
 * Decodes FLAC and Ogg Vorbis files into interleaved 16-bit SoundSample data, and finds, decodes
 * and caches the sample file each SFZ region names. Both decoders read through os::InFile
 * callbacks instead of opening paths themselves. For FLAC, the callbacks share one FlacState: the
 * metadata callback records the format, the write callback appends converted samples, and any
 * error sets a flag that read_flac_sample checks after each decoding step. load_region_sample
 * resolves the region's text to a path, reuses a sample already decoded under the same file key,
 * and otherwise picks a decoder by extension and appends the result to the load's sample list.
 */
#include "sound/samples.h"

#include "core/text.h"
#include "os/files.h"
#include "sound/text.h"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <FLAC/stream_decoder.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tarsel {

using namespace sound;

namespace {

// Shared by all FLAC callbacks for one decode; write refuses frames until have_info is set from
// STREAMINFO.
struct FlacState {
    unsigned channels = 0;
    unsigned bits = 0;
    unsigned rate = 0;
    bool have_info = false;
    bool failed = false;
    std::vector<std::int16_t> samples;
    std::unique_ptr<os::InFile> file;
};

// A frame arriving before STREAMINFO, or with another channel count, aborts the decode because its
// samples could not be interleaved into the same layout.
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client) {
    auto& st = *static_cast<FlacState*>(client);
    if (!st.have_info || frame->header.channels != st.channels) {
        st.failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const unsigned n = frame->header.blocksize;
    const unsigned c = st.channels;
    const std::size_t at = st.samples.size();
    st.samples.resize(at + static_cast<std::size_t>(n) * c);
    std::int16_t* out = st.samples.data() + at;
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned ch = 0; ch < c; ++ch) {
            std::int32_t v = buffer[ch][i];
            // Converts each sample to 16 bits by shifting. For example, a 24-bit 0x123456 becomes
            // 0x1234 and an 8-bit 0x12 becomes 0x1200.
            if (st.bits > 16) {
                v >>= st.bits - 16;
            } else if (st.bits < 16) {
                // The left shift is done on the unsigned value so that negative samples shift
                // without signed-overflow issues.
                v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (16 - st.bits));
            }
            *out++ = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
    auto& st = *static_cast<FlacState*>(client);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
        st.channels = m->data.stream_info.channels;
        st.bits = m->data.stream_info.bits_per_sample;
        st.rate = m->data.stream_info.sample_rate;
        st.have_info = true;
        // The stated length saves regrowing the list; it is only a hint, so it is bounded.
        const std::uint64_t stated = m->data.stream_info.total_samples * st.channels;
        // The cap is 1 << 25 values, which is 33,554,432 samples or 64 MiB of int16. Longer
        // streams still decode and simply grow the list.
        st.samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated, std::uint64_t{1} << 25)));
    }
}

// Every decoder error marks the decode failed, even when libFLAC itself would carry on.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<FlacState*>(client)->failed = true;
}

struct FlacDecoderFree {
    void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// The decoders read through the file seam, so that paths are opened in one place.
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                        void* client) {
    os::InFile& file = *static_cast<FlacState*>(client)->file;
    // A zero-byte request is answered with abort; otherwise, a read of zero bytes means the end of
    // the stream.
    if (*bytes == 0) {
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = file.read(buffer, *bytes);
    if (file.failed()) {
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus flac_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client) {
    // Offsets from libFLAC are absolute, so the seek is from the file's start (origin 0).
    return static_cast<FlacState*>(client)->file->seek(static_cast<std::int64_t>(offset), 0)
               ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
               : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
    const std::int64_t at = static_cast<FlacState*>(client)->file->tell();
    // A negative position from the file means it is unknown, which is reported to libFLAC as an
    // error.
    if (at < 0) {
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    }
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus flac_length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* client) {
    const std::int64_t size = static_cast<FlacState*>(client)->file->size();
    if (size < 0) {
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    }
    *length = static_cast<FLAC__uint64>(size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool flac_eof(const FLAC__StreamDecoder*, void* client) {
    os::InFile& file = *static_cast<FlacState*>(client)->file;
    // The end counts as reached once the position is at or past the file's size.
    return file.tell() >= file.size();
}

std::size_t ogg_read(void* ptr, std::size_t size, std::size_t nmemb, void* source) {
    if (size == 0) {
        return 0;
    }
    // The byte count is turned into whole elements, so a trailing partial element is not counted.
    // The size check above avoids dividing by zero.
    return static_cast<os::InFile*>(source)->read(ptr, size * nmemb) / size;
}

int ogg_seek(void* source, ogg_int64_t offset, int whence) {
    // vorbisfile expects 0 for success and -1 for failure; whence is passed through unchanged.
    return static_cast<os::InFile*>(source)->seek(offset, whence) ? 0 : -1;
}

long ogg_tell(void* source) { return static_cast<long>(static_cast<os::InFile*>(source)->tell()); }

std::int16_t ogg_to16(float v) {
    // NaN is mapped to 0 first, because clamping NaN would leave a value that cannot be converted.
    if (std::isnan(v)) {
        return 0;
    }
    const double t = std::trunc(static_cast<double>(v) * 32768.0);
    // Scales by 32768 and truncates. For example, 0.5 gives 16384, -1.0 gives -32768, and 1.0
    // gives 32768, which is clamped to 32767.
    return static_cast<std::int16_t>(std::clamp(t, -32768.0, 32767.0));
}

}  // namespace

std::optional<SoundSample> read_flac_sample(const std::string& path, std::string& error) {
    // Every early return, including a failed open, reports "flac"; the error is cleared only once
    // a sample is built.
    error = "flac";
    std::unique_ptr<FLAC__StreamDecoder, FlacDecoderFree> decoder(FLAC__stream_decoder_new());
    if (!decoder) {
        return std::nullopt;
    }
    FlacState st;
    st.file = os::InFile::open(path);
    if (!st.file || FLAC__stream_decoder_init_stream(decoder.get(), flac_read, flac_seek, flac_tell, flac_length,
                                                     flac_eof, flac_write, flac_metadata, flac_error,
                                                     &st) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return std::nullopt;
    }
    // Metadata is processed first so that the channel count (1 or 2 only) is checked before any
    // audio is decoded.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()) || st.failed || !st.have_info ||
        (st.channels != 1 && st.channels != 2)) {
        return std::nullopt;
    }
    // The decoder must also end in the END_OF_STREAM state, so a decode that stops early is a
    // failure.
    if (!FLAC__stream_decoder_process_until_end_of_stream(decoder.get()) || st.failed ||
        FLAC__stream_decoder_get_state(decoder.get()) != FLAC__STREAM_DECODER_END_OF_STREAM) {
        return std::nullopt;
    }
    FLAC__stream_decoder_finish(decoder.get());
    SoundSample s;
    s.channels = st.channels;
    s.frames = st.samples.size() / st.channels;
    s.rate = static_cast<float>(st.rate);
    s.data = std::move(st.samples);
    error.clear();
    return s;
}

std::optional<SoundSample> read_ogg_sample(const std::string& path, std::string& error) {
    const auto file = os::InFile::open(path);
    if (!file) {
        // Unlike the FLAC reader, a file that cannot be opened is reported as "open"; any later
        // failure is "ogg".
        error = "open";
        return std::nullopt;
    }
    error = "ogg";
    OggVorbis_File vf;
    // There is no close callback because the unique_ptr closes the file. Since clear is declared
    // after file, ov_clear runs before the file is closed.
    const ov_callbacks callbacks{ogg_read, ogg_seek, nullptr, ogg_tell};
    if (ov_open_callbacks(file.get(), &vf, nullptr, 0, callbacks) != 0) {
        return std::nullopt;
    }
    struct Clear {
        OggVorbis_File* vf;
        ~Clear() { ov_clear(vf); }
    } clear{&vf};
    const vorbis_info* info = ov_info(&vf, -1);
    if (info == nullptr || (info->channels != 1 && info->channels != 2)) {
        return std::nullopt;
    }
    const int channels = info->channels;
    const long rate = info->rate;
    std::vector<std::int16_t> samples;
    if (const ogg_int64_t stated = ov_pcm_total(&vf, -1); stated > 0) {
        samples.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(stated) * channels, std::uint64_t{1} << 25)));
    }
    for (;;) {
        float** pcm = nullptr;
        int link = 0;
        // Asks for up to 4096 frames per call. The returned n is the number of frames per channel,
        // and link names the chained link they came from.
        const long n = ov_read_float(&vf, &pcm, 4096, &link);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            return std::nullopt;
        }
        // A chained stream whose later link has another channel count would misalign frames.
        const vorbis_info* now = ov_info(&vf, link);
        if (now == nullptr || now->channels != channels) {
            return std::nullopt;
        }
        const std::size_t at = samples.size();
        samples.resize(at + static_cast<std::size_t>(n) * channels);
        std::int16_t* out = samples.data() + at;
        for (long i = 0; i < n; ++i) {
            for (int c = 0; c < channels; ++c) {
                *out++ = ogg_to16(pcm[c][i]);
            }
        }
    }
    SoundSample s;
    s.channels = static_cast<std::uint64_t>(channels);
    s.frames = samples.size() / s.channels;
    s.rate = static_cast<float>(rate);
    s.data = std::move(samples);
    error.clear();
    return s;
}

SampleLoad load_region_sample(const std::string& default_path, const std::string& sample_text,
                              const std::string& folder, SampleCache& cache,
                              std::vector<SoundSample>& samples) {
    std::string text = default_path + sample_text;
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Resolutions are cached by text, so regions that repeat a sample name skip the folder search.
    auto resolved = cache.resolved.find(text);
    if (resolved == cache.resolved.end()) {
        std::string path;
        // A leading "/" or a drive form such as "C:/x.wav" counts as absolute. It is replaced by
        // folder/missing, so the load reports an error for that path.
        if ((!text.empty() && text[0] == '/') || (text.size() > 1 && text[1] == ':')) {
            path = os::join_path(folder, "missing");
        } else {
            path = os::find_any_case(folder, text, cache.listings);
        }
        resolved = cache.resolved.emplace(text, std::move(path)).first;
    }
    const std::string& path = resolved->second;
    // Every spelling of one file is one key (the path keeps the case written).
    const std::filesystem::path key = os::file_key(path);
    if (const auto hit = cache.samples.find(key); hit != cache.samples.end()) {
        return {hit->second, {}};
    }
    const std::string ext = lower_extension(path);
    std::string kind;
    std::optional<SoundSample> sample;
    std::optional<FileLoop> loop;
    // Any extension other than flac, ogg or oga is tried as WAV, which is the only format that
    // also supplies a loop.
    if (ext == "flac") {
        sample = read_flac_sample(path, kind);
    } else if (ext == "ogg" || ext == "oga") {
        sample = read_ogg_sample(path, kind);
    } else if (auto wav = read_wav_sample(path, kind)) {
        sample = std::move(wav->sample);
        loop = wav->loop;
    }
    if (!sample) {
        return {std::nullopt, kind + ":" + utf8_lossy(path)};
    }
    // Only successful decodes are cached, so a file that fails is tried again by each region that
    // names it. Regions that share a file share one index into samples.
    samples.push_back(std::move(*sample));
    const CachedSample entry{samples.size() - 1, loop};
    cache.samples.emplace(key, entry);
    return {entry, {}};
}

}  // namespace tarsel
