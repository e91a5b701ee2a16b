/*
 * Writes a 32-bit float stereo WAV file so that the target path only ever holds a complete file.
 * write_wav builds the 44-byte header with wav_header, then streams header and samples through an
 * 8 KiB buffer into a TempFile created beside the target. TempFile must be used in order: create,
 * write, close, then move_to. Its destructor closes whatever is still open and deletes the
 * temporary file unless move_to has cleared its path.
 */
#include "wav_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#if defined(_WIN32)
#include <random>

#include "os/windows/win.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarsel::host {
namespace {

// Least significant byte first, as RIFF fields are little-endian; 36 becomes the bytes 0x24, 0, 0,
// 0.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

// Not a number fails `rate > 0` and gives 0; 44100.7 truncates to 44100.
std::uint32_t rate_field(double rate) {
    if (!(rate > 0)) return 0;  // also not a number
    if (rate >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rate);
}

#if defined(_WIN32)

// The new file beside the target, written and then moved onto it.
class TempFile {
public:
    // The handle is closed before the delete because the file was opened without sharing; a
    // successful move_to has already emptied path_, so nothing is deleted then.
    ~TempFile() {
        if (handle_.valid()) handle_.reset();
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }
    std::optional<std::string> create(const std::string& target) {
        const std::wstring wide = os::win::widen(target);
        const auto slash = wide.find_last_of(L"\\/");
        const std::wstring folder = slash == std::wstring::npos ? L"" : wide.substr(0, slash + 1);
        const std::wstring name = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
        std::random_device seed;
        std::mt19937 pick(seed());
        // Only a name collision leads to another of the 100 tries; any other failure stops at once
        // and reports that failure's text.
        for (int attempt = 0; attempt < 100; ++attempt) {
            wchar_t suffix[8];
            for (int i = 0; i < 6; ++i) suffix[i] = L"abcdefghijklmnopqrstuvwxyz0123456789"[pick() % 36];
            suffix[6] = 0;
            std::wstring path = folder + L"." + name + L"." + suffix;
            HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                handle_.reset(h);
                path_ = std::move(path);
                return std::nullopt;
            }
            if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
        }
        return os_error("create");
    }
    bool write(const char* data, std::size_t size) {
        while (size > 0) {
            DWORD n = 0;
            // Each call asks for at most 2^30 bytes, so the count fits a DWORD; a call that writes
            // nothing counts as failure rather than looping forever.
            if (!WriteFile(handle_.get(), data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr) ||
                n == 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }
    // release() takes the handle out first, so the destructor never closes it a second time.
    bool close() { return CloseHandle(handle_.release()) != 0; }
    bool move_to(const std::string& target) {
        if (!MoveFileExW(path_.c_str(), os::win::widen(target).c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
        path_.clear();
        return true;
    }
    static std::string os_error(const char* what) { return std::string(what) + ": " + os::win::last_error_text(); }

private:
    os::win::Handle handle_;
    std::wstring path_;
};

#else

std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The new file beside the target (mode 0666 less the umask), written and then renamed
// onto it.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    std::optional<std::string> create(const std::string& target) {
        namespace fs = std::filesystem;
        const fs::path path(target);
        fs::path folder = path.parent_path();
        if (folder.empty()) folder = ".";
        // Appended step by step: g++ 12 at -O3 reports a false overlap (-Wrestrict) in
        // "." + name + suffix.
        std::string name = ".";
        name += path.filename().string();
        name += ".XXXXXX";
        std::string temp = (folder / name).string();
        // mkostemp fills in the XXXXXX inside the buffer itself, which is why temp.data() is
        // passed; O_CLOEXEC keeps the descriptor out of child processes.
        fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd_ < 0) return os_error("create");
        path_ = std::move(temp);
        // The umask can only be read by setting it, so it is set to 0 and put back at once; fchmod
        // then gives the file the mode an ordinary creation would.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
        return std::nullopt;
    }
    bool write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // fd_ becomes -1 even when close fails, so the destructor never closes it again.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
    bool move_to(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }
    static std::string os_error(const char* what) { return tarsel::host::os_error(what); }

private:
    int fd_ = -1;
    std::string path_;
};

#endif

}  // namespace

std::string wav_header(std::uint64_t frames, double rate) {
    // Eight bytes per frame (two floats); 1000 frames give 8000 data bytes and a RIFF size of
    // 8036.
    const auto data_bytes = static_cast<std::uint32_t>(8 * frames);
    const std::uint32_t r = rate_field(rate);
    std::string h;
    h.reserve(44);
    h += "RIFF";
    put_u32(h, data_bytes + 36);
    h += "WAVEfmt ";
    put_u32(h, 16);
    // Format 3 (IEEE float), 2 channels, the rate, 8 bytes per frame and 32 bits per sample.
    put_u16(h, 3);
    put_u16(h, 2);
    put_u32(h, r);
    // At 44100 Hz this is 352800 bytes per second.
    put_u32(h, static_cast<std::uint32_t>(8ull * r));  // wraps as a 32-bit field does
    put_u16(h, 8);
    put_u16(h, 32);
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

std::optional<std::string> write_wav(const std::string& path, std::span<const float> samples, double rate) {
    // An odd last sample has no partner and is not written.
    const std::uint64_t frames = samples.size() / 2;
    if (frames > kMaxWavFrames) return std::string("too many frames for a WAV file");

    TempFile file;
    if (auto failed = file.create(path)) return failed;

    std::optional<std::string> error;
    char buffer[8192];
    std::size_t used = 0;
    // Copies into the buffer and writes it out each time it fills; once an error is set, further
    // data is dropped.
    auto put = [&](const char* data, std::size_t size) {
        while (!error && size > 0) {
            const std::size_t take = std::min(size, sizeof buffer - used);
            std::memcpy(buffer + used, data, take);
            used += take;
            data += take;
            size -= take;
            if (used == sizeof buffer) {
                if (!file.write(buffer, used)) error = TempFile::os_error("write");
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
    // Writes out the partly filled last buffer.
    if (!error && used > 0 && !file.write(buffer, used)) error = TempFile::os_error("write");
    // Closing is tried even after a write error so the file is released; the first error is the
    // one kept.
    if (!file.close() && !error) error = TempFile::os_error("close");
    // The rename runs only if every step succeeded; otherwise the destructor deletes the temporary
    // file and the target stays as it was.
    if (!error && !file.move_to(path)) error = TempFile::os_error("rename");
    return error;
}

}  // namespace tarsel::host
