#include "os/files.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "os/windows/win.h"

namespace tarsel::os {

namespace {

using win::widen;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t as_int(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Every file is opened with the handle kept out of child processes (no security attributes
// given) and shared as freely as the system allows, so that others may read, write, rename
// and remove it while it is open, as they may on other systems.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_file(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(widen(path).c_str(), access, share_all, nullptr, disposition, flags, nullptr);
}

// Status of the file or folder a path names, symbolic links and junctions followed: a
// reparse point is opened (which follows it) and its target's status read.
struct Status {
    DWORD attributes;
    std::uint64_t size;
};

std::optional<Status> status_of(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const std::wstring wide = widen(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return Status{data.dwFileAttributes,
                      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
    }
    win::Handle target(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!target || !GetFileInformationByHandle(target.get(), &info)) return std::nullopt;
    return Status{info.dwFileAttributes, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool is_regular(DWORD attributes) { return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

FileMap::~FileMap() {
    if (data_ != nullptr) UnmapViewOfFile(data_);
}

std::shared_ptr<const FileMap> FileMap::open(const std::string& path) {
    win::Handle file(open_file(path, GENERIC_READ, OPEN_EXISTING));
    if (!file) return nullptr;
    LARGE_INTEGER size{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
        return nullptr;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > std::numeric_limits<std::size_t>::max()) return nullptr;
    const auto bytes = static_cast<std::size_t>(size.QuadPart);
    if (bytes == 0) return std::shared_ptr<const FileMap>(new FileMap(nullptr, 0));
    // The view keeps the mapping and the file open; neither handle is needed after it.
    win::Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return nullptr;
    void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, bytes);
    if (view == nullptr) return nullptr;
    // Bring the pages in now rather than one fault at a time on the audio thread; a hint only.
    WIN32_MEMORY_RANGE_ENTRY range{view, bytes};
    PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
    return std::shared_ptr<const FileMap>(new FileMap(static_cast<const std::uint8_t*>(view), bytes));
}

InFile::~InFile() { CloseHandle(as_handle(handle_)); }

std::unique_ptr<InFile> InFile::open(const std::string& path) {
    HANDLE file = open_file(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<InFile>(new InFile(as_int(file)));
}

std::size_t InFile::read(void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(as_handle(handle_), static_cast<char*>(data) + done, step, &got, nullptr)) {
            failed_ = true;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

bool InFile::seek(std::int64_t offset, int whence) {
    const DWORD how = whence == 0 ? FILE_BEGIN : whence == 1 ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    return SetFilePointerEx(as_handle(handle_), distance, nullptr, how) != 0;
}

std::int64_t InFile::tell() const {
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(as_handle(handle_), LARGE_INTEGER{}, &here, FILE_CURRENT)) return -1;
    return here.QuadPart;
}

std::int64_t InFile::size() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(as_handle(handle_), &size) ? size.QuadPart : -1;
}

OutFile::~OutFile() {
    if (as_handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(as_handle(handle_));
}

std::unique_ptr<OutFile> OutFile::create(const std::string& path, std::string* error) {
    HANDLE file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        if (error) *error = win::last_error_text();
        return nullptr;
    }
    return std::unique_ptr<OutFile>(new OutFile(as_int(file)));
}

std::unique_ptr<OutFile> OutFile::update(const std::string& path) {
    HANDLE file = open_file(path, GENERIC_WRITE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<OutFile>(new OutFile(as_int(file)));
}

namespace {

// Writes every byte, in steps that fit a DWORD; `at`, when given, is the file offset of the
// first byte. Adds what was written to `written`. False on the first failure.
bool write_fully(HANDLE file, const void* data, std::size_t size, std::uint64_t& written,
                 std::optional<std::uint64_t> at) {
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD put = 0;
        OVERLAPPED where{};
        if (at) {
            const std::uint64_t offset = *at + done;
            where.Offset = static_cast<DWORD>(offset);
            where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        }
        if (!WriteFile(file, p + done, step, &put, at ? &where : nullptr) || put == 0) return false;
        done += put;
        written += put;
    }
    return true;
}

}  // namespace

bool OutFile::write_all(const void* data, std::size_t size) {
    failed_ = failed_ || !write_fully(as_handle(handle_), data, size, written_, std::nullopt);
    return !failed_;
}

bool OutFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    if (failed_) return false;
    // A write at an offset moves the file pointer of a synchronous handle: put it back, so
    // that write_all goes on at the end.
    const HANDLE file = as_handle(handle_);
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &here, FILE_CURRENT)) {
        failed_ = true;
        return false;
    }
    std::uint64_t placed = 0;
    const bool wrote = write_fully(file, data, size, placed, offset);
    const bool back = SetFilePointerEx(file, here, nullptr, FILE_BEGIN) != 0;
    failed_ = !wrote || !back;
    return !failed_;
}

bool OutFile::close() {
    const HANDLE file = as_handle(handle_);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = as_int(INVALID_HANDLE_VALUE);
    if (!CloseHandle(file)) failed_ = true;
    return !failed_;
}

bool rename_file(const std::string& from, const std::string& to) {
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const std::string& path) { return DeleteFileW(widen(path).c_str()) != 0; }

PathKind path_kind(const std::string& path) {
    const auto status = status_of(path);
    if (!status) return PathKind::missing;
    if (is_folder(status->attributes)) return PathKind::folder;
    return is_regular(status->attributes) ? PathKind::file : PathKind::other;
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    const auto status = status_of(path);
    if (!status || !is_regular(status->attributes)) return std::nullopt;
    return status->size;
}

std::optional<std::vector<std::string>> list_folder(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::wstring pattern = widen(path);
    if (pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (find == INVALID_HANDLE_VALUE) {
        // A folder with no entries at all (a drive's root can be one) is listed as empty;
        // anything else could not be listed.
        if (GetLastError() == ERROR_FILE_NOT_FOUND && path_kind(path) == PathKind::folder) return names;
        return std::nullopt;
    }
    do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        names.push_back(win::narrow(name));
    } while (FindNextFileW(find, &entry));
    const DWORD ended = GetLastError();
    FindClose(find);
    if (ended != ERROR_NO_MORE_FILES) return std::nullopt;
    return names;
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (is_separator(folder.back())) return folder + name;
    return folder + "/" + name;
}

std::string parent_folder(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    // The root of a drive ("C:/") or of the current drive ("/") keeps its separator.
    if (slash == 0) return path.substr(0, 1);
    if (slash == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, slash);
}

std::filesystem::path file_key(const std::string& path) {
    std::wstring folded = std::filesystem::path(std::u8string(path.begin(), path.end())).native();
    CharLowerBuffW(folded.data(), static_cast<DWORD>(folded.size()));
    return std::filesystem::path(std::move(folded));
}

unsigned processor_count() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors < 1 ? 1u : static_cast<unsigned>(info.dwNumberOfProcessors);
}

}  // namespace tarsel::os
