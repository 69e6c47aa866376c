// The file system's facts that more than one module asks: what a file is
// (its identity), where a name finally leads, and removing a file only when
// it is still the one meant. One seam with a POSIX side (file_system_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

// Which file an open descriptor or a name reaches: device and inode on POSIX.
struct FileIdentity {
    bool known = false;    // false: the system could not say
    bool regular = false;  // a regular file (not a device, pipe or socket)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

bool same_file(const FileIdentity& a, const FileIdentity& b);

// The identity of an open descriptor, or of the file a name reaches
// (following links); known is false when it cannot be had.
FileIdentity file_identity_of_descriptor(int descriptor);
FileIdentity file_identity_of_name(const char* name);

// Room for a resolved path, its terminating zero included.
constexpr std::size_t FILE_PATH_SIZE = 4096;
// Writes into out (FILE_PATH_SIZE bytes) the path of the file that name
// reaches once every symbolic link is followed, so that the file itself,
// not a link to it, can be removed later. False (out unchanged) when that
// cannot be had; the caller keeps name then.
bool file_resolve_path(const char* name, char out[FILE_PATH_SIZE]);

// Removes path when it still reaches a regular file of that identity;
// async-signal-safe, for an interrupt's clean-up. True when it removed it.
bool file_remove_if_same(const char* path, const FileIdentity& identity);

// The text of an error number, as strerror gives it (thread-safe).
const char* file_error_text(int error, char* buffer, std::size_t size);

}  // namespace tavrel
