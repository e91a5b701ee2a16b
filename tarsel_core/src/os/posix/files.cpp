/*
 * Implements the file seam over POSIX descriptors: read-only whole-file maps, unbuffered reading
 * and writing, and path queries. FileMap maps a regular file once and is handed out as a shared
 * const pointer. InFile and OutFile each own one descriptor opened close-on-exec and close it when
 * destroyed. Reads and writes loop over partial transfers and EINTR, and OutFile folds each
 * failure into a sticky failed_ flag, so one check after close covers every write. Paths are plain
 * byte strings joined and split on '/'.
 */
#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarsel::os {

// An empty file's map has null data and nothing to unmap.
FileMap::~FileMap() {
    if (data_ != nullptr) {
        munmap(const_cast<std::uint8_t*>(data_), size_);
    }
}

// Gives null on any failure, and callers cannot tell the causes apart. Only regular files are
// mapped.
std::shared_ptr<const FileMap> FileMap::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of 0, so an empty file gets a map with null data and size 0 instead of
    // failing.
    if (size == 0) {
        ::close(fd);
        return std::shared_ptr<const FileMap>(new FileMap(nullptr, 0));
    }
    // MAP_POPULATE reads the pages in now, so later accesses do not wait on the disk. The mapping
    // stays valid after the descriptor is closed.
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    return std::shared_ptr<const FileMap>(new FileMap(static_cast<const std::uint8_t*>(p), size));
}

// Closed with no check, because open builds an InFile only around a valid descriptor.
InFile::~InFile() { ::close(static_cast<int>(handle_)); }

std::unique_ptr<InFile> InFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<InFile>(new InFile(fd));
}

// Reads until size bytes or end of file. A short count with failed_ unset means end of file; with
// failed_ set it means an error. EINTR is retried.
std::size_t InFile::read(void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(static_cast<int>(handle_), static_cast<char*>(data) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed_ = true;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool InFile::seek(std::int64_t offset, int whence) {
    // 0 is SEEK_SET, 1 is SEEK_CUR, and any other value, 2 or 7 alike, is SEEK_END.
    const int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    return ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), how) >= 0;
}

// -1 when lseek fails.
std::int64_t InFile::tell() const { return ::lseek(static_cast<int>(handle_), 0, SEEK_CUR); }

// -1 when fstat fails.
std::int64_t InFile::size() const {
    struct stat st {};
    return fstat(static_cast<int>(handle_), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// close() sets handle_ to -1, so the descriptor is never closed twice.
OutFile::~OutFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

// Creates or truncates, with mode 0666 before the umask; the system's error text goes to error
// when one is given.
std::unique_ptr<OutFile> OutFile::create(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<OutFile>(new OutFile(fd));
}

// Opens an existing file for writing without truncating or creating it, for patching in place with
// write_at.
std::unique_ptr<OutFile> OutFile::update(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<OutFile>(new OutFile(fd));
}

namespace {

// Writes all bytes through `put(bytes, count, done)`, retrying interrupted and partial
// writes; adds what was written to `done`. False on the first failure.
template <class Put>
bool write_fully(const void* data, std::size_t size, std::uint64_t& written, Put put) {
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // put receives done so that pwrite can compute where the remaining bytes go.
        const ssize_t n = put(p + done, size - done, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write counts as failure, so a stuck descriptor cannot loop forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
        written += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

bool OutFile::write_all(const void* data, std::size_t size) {
    const int fd = static_cast<int>(handle_);
    // Once failed_ is set, the write is skipped and false comes back. written_ counts only the
    // bytes this call appends.
    failed_ = failed_ || !write_fully(data, size, written_, [fd](const char* p, std::size_t n, std::size_t) {
        return ::write(fd, p, n);
    });
    return !failed_;
}

bool OutFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    const int fd = static_cast<int>(handle_);
    std::uint64_t placed = 0;
    // placed is local, so write_at leaves written_ alone. Example: offset 40 with 3 of 8 bytes
    // done puts the next pwrite at 43.
    failed_ = failed_ || !write_fully(data, size, placed, [fd, offset](const char* p, std::size_t n, std::size_t done) {
        return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
    });
    return !failed_;
}

// A failing close marks the file failed, since write errors may surface only there. A second close
// returns false.
bool OutFile::close() {
    if (handle_ < 0) {
        return false;
    }
    const int closed = ::close(static_cast<int>(handle_));
    handle_ = -1;
    if (closed != 0) {
        failed_ = true;
    }
    return !failed_;
}

bool rename_file(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

PathKind path_kind(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links: a link to a file counts as file, and a dangling link counts as
    // missing.
    if (::stat(path.c_str(), &st) != 0) {
        return PathKind::missing;
    }
    if (S_ISREG(st.st_mode)) {
        return PathKind::file;
    }
    return S_ISDIR(st.st_mode) ? PathKind::folder : PathKind::other;
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Names come in readdir's order, unsorted, with hidden entries kept and only "." and ".." dropped.
std::optional<std::vector<std::string>> list_folder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    // Avoids a doubled slash: "/tmp/" with "a" gives "/tmp/a", and "/tmp" with "a" gives the same.
    if (folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

// "a.wav" gives ".", "/a.wav" gives "/", and "x/y/z" gives "x/y".
std::string parent_folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// The bytes are taken as UTF-8 without conversion, so the key does not depend on the locale.
std::filesystem::path file_key(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// Counts processors online now; a failed or zero answer becomes 1, so callers never divide work by
// zero.
unsigned processor_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : static_cast<unsigned>(n);
}

}  // namespace tarsel::os
