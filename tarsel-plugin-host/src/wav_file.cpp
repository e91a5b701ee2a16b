#include "wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace tarsel::host {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

std::uint32_t rate_field(double rate) {
    if (!(rate > 0)) return 0;  // also not a number
    if (rate >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rate);
}

bool write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string wav_header(std::uint64_t frames, double rate) {
    const auto data_bytes = static_cast<std::uint32_t>(8 * frames);
    const std::uint32_t r = rate_field(rate);
    std::string h;
    h.reserve(44);
    h += "RIFF";
    put_u32(h, data_bytes + 36);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 3);
    put_u16(h, 2);
    put_u32(h, r);
    put_u32(h, static_cast<std::uint32_t>(8ull * r));  // wraps as a 32-bit field does
    put_u16(h, 8);
    put_u16(h, 32);
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

std::optional<std::string> write_wav(const std::string& path, std::span<const float> samples, double rate) {
    const std::uint64_t frames = samples.size() / 2;
    if (frames > kMaxWavFrames) return std::string("too many frames for a WAV file");

    namespace fs = std::filesystem;
    const fs::path target(path);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return os_error("create");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    std::optional<std::string> error;
    char buffer[8192];
    std::size_t used = 0;
    auto put = [&](const char* data, std::size_t size) {
        while (!error && size > 0) {
            const std::size_t take = std::min(size, sizeof buffer - used);
            std::memcpy(buffer + used, data, take);
            used += take;
            data += take;
            size -= take;
            if (used == sizeof buffer) {
                if (!write_whole(fd, buffer, used)) error = os_error("write");
                used = 0;
            }
        }
    };
    const std::string header = wav_header(frames, rate);
    put(header.data(), header.size());
    // The samples are written as they lie in memory: this program is built for
    // little-endian machines only.
    static_assert(std::endian::native == std::endian::little);
    put(reinterpret_cast<const char*>(samples.data()), frames * 8);
    if (!error && used > 0 && !write_whole(fd, buffer, used)) error = os_error("write");
    if (::close(fd) != 0 && !error) error = os_error("close");
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = os_error("rename");
    if (error) ::unlink(temp.c_str());
    return error;
}

}  // namespace tarsel::host
