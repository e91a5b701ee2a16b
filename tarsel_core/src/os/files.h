// File access that differs between systems: read-only whole-file maps, files read or
// written in steps, renaming and removing, file status, folder listings, finding a file
// whatever the letter case of its written path, and the processor count. Paths are UTF-8
// text with "/" separators; every file the library opens is opened here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarsel::os {

// A read-only map of a whole file. Immutable once made, so any thread may read it for as
// long as it is held. An empty file has size 0 and no bytes behind data().
class FileMap {
public:
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    ~FileMap();

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Null when the file cannot be opened or mapped.
    static std::shared_ptr<const FileMap> open(const std::string& path);

private:
    FileMap(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_;
    std::size_t size_;
};

// A file opened for reading in steps (decoders that read, seek and tell). One thread at a time.
class InFile {
public:
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    ~InFile();
    // Null when the file cannot be opened for reading.
    static std::unique_ptr<InFile> open(const std::string& path);
    // Bytes read (fewer only at the end of the file or on an error); interrupted reads retried.
    std::size_t read(void* data, std::size_t size);
    // As fseek: whence 0 from the start, 1 from here, 2 from the end. False on failure.
    bool seek(std::int64_t offset, int whence);
    // The read position, or -1.
    std::int64_t tell() const;
    // The file's size, or -1.
    std::int64_t size() const;
    bool failed() const { return failed_; }

private:
    explicit InFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
    bool failed_ = false;
};

// A file created (or truncated) for writing. One thread at a time.
class OutFile {
public:
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    // Closes the file if close() was not called; an error then goes unreported.
    ~OutFile();
    // Null when the file cannot be created; `error` then holds the system's text.
    static std::unique_ptr<OutFile> create(const std::string& path, std::string* error = nullptr);
    // An existing file opened for writing in place (nothing truncated); null when it cannot be.
    static std::unique_ptr<OutFile> update(const std::string& path);
    // Writes all bytes at the current end, retrying interrupted and partial writes.
    bool write_all(const void* data, std::size_t size);
    // Writes all bytes at `offset` without moving the end of the file.
    bool write_at(std::uint64_t offset, const void* data, std::size_t size);
    // Closes the file; false when this or any earlier write failed.
    bool close();
    // Bytes that reached the file through write_all, a failed write's part included.
    std::uint64_t written() const { return written_; }

private:
    explicit OutFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
    bool failed_ = false;
    std::uint64_t written_ = 0;
};

// Renames `from` to `to`, replacing `to` when it exists. False on failure.
bool rename_file(const std::string& from, const std::string& to);
// Removes a file. False when it could not be removed (or was not there).
bool remove_file(const std::string& path);

enum class PathKind { missing, file, folder, other };

// Follows symbolic links; a path whose status cannot be read is missing.
PathKind path_kind(const std::string& path);
// Size of a regular file (after following links); nothing for anything else.
std::optional<std::uint64_t> regular_file_size(const std::string& path);
// Entry names in listing order, without "." and ".."; nothing when the folder cannot be
// listed. Names are the bytes the system gives, not checked as UTF-8.
std::optional<std::vector<std::string>> list_folder(const std::string& path);

// "a" joined with "b" by one "/"; an empty "a" gives "b".
std::string join_path(const std::string& folder, const std::string& name);
// The folder part of a path, or "." when it has none.
std::string parent_folder(const std::string& path);

// Folder listings kept by the caller for the length of one task (say, one instrument load),
// so that many lookups in one folder list it once: folder -> (lower-cased name, name).
using FolderListings =
    std::unordered_map<std::string, std::optional<std::vector<std::pair<std::string, std::string>>>>;

// Finds `relative` ("/"-separated, empty parts skipped) below `folder`. When the joined
// path exists it is returned as it is. Otherwise each part is matched in turn, first
// exactly and then against the folder's entries compared in lower case (ASCII letters
// only), the first matching entry in listing order winning. When a part cannot be found
// the joined path is returned unchanged, so the caller's open fails on it.
std::string find_any_case(const std::string& folder, const std::string& relative, FolderListings& listings);

// A key under which every spelling of one file is the same (a UTF-8 path, compared as a path
// so "a//b" is "a/b"); on Windows, whose file system matches names without regard to case,
// lower-cased as the system lower-cases.
std::filesystem::path file_key(const std::string& path);

// Processors the system reports; at least 1.
unsigned processor_count();

}  // namespace tarsel::os
