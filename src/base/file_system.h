// The file system's facts that more than one module asks: what a file is
// (its identity, its kind, its time), where a name finally leads, removing a
// file only when it is still the one meant, and folders (their entries,
// making one). One seam with a POSIX side (file_system_posix.cpp) and a
// Windows side (file_system_windows.cpp); names are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

// How the platform spells paths: the separator it writes between a folder
// and a name ('/' is understood everywhere), whether two names that differ
// in letter case name one file (file_name_fold gives the system's rule), and
// whether names have DOS's forms: a drive prefix ("C:", "C:name": that
// drive's current folder) and names kept for devices (CON, AUX, COM1...).
#if defined(_WIN32)
constexpr char FILE_SEPARATOR = '\\';
constexpr bool FILE_NAMES_IGNORE_CASE = true;
constexpr bool FILE_NAMES_DOS = true;
#else
constexpr char FILE_SEPARATOR = '/';
constexpr bool FILE_NAMES_IGNORE_CASE = false;
constexpr bool FILE_NAMES_DOS = false;
#endif

// The name as the file system compares names, into out (size bytes, its
// terminating zero included): where names ignore case, its letters in the
// system's own upper case (all of Unicode, not only A-Z: "ÄPFEL" for
// "äpfel"); elsewhere as given. False when it does not fit or is no UTF-8.
bool file_name_fold(const char* name, char* out, std::size_t size);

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

// The identity of what the name itself is, a final symbolic link not
// followed: *link says whether it is one (the identity then the link's).
// On Windows as file_identity_of_name, *link false.
FileIdentity file_identity_of_name_itself(const char* name, bool* link);

// Room for a resolved path, its terminating zero included.
constexpr std::size_t FILE_PATH_SIZE = 4096;
// Writes into out (FILE_PATH_SIZE bytes) the path of the file that name
// reaches once every symbolic link is followed, so that the file itself,
// not a link to it, can be removed later. False (out unchanged) when that
// cannot be had; the caller keeps name then.
bool file_resolve_path(const char* name, char out[FILE_PATH_SIZE]);

// True when removing `name` later (file_remove_if_same) reaches the file of
// that identity as it stands, so that the name needs no resolving: on POSIX
// systems when the name is no symbolic link itself (links to its folders
// are followed by the removal too); on Windows always, the name being what
// is removed there.
bool file_name_is_file(const char* name, const FileIdentity& identity);

// Removes path when it still reaches a regular file of that identity;
// async-signal-safe, for an interrupt's clean-up. True when it removed it.
bool file_remove_if_same(const char* path, const FileIdentity& identity);

// What a name reaches, links followed: a regular file, a folder, something
// else (a device, a pipe, a socket), or nothing (errno tells why).
enum class FileKind { missing, regular, folder, other };
FileKind file_kind_of(const char* name);

// The file's size in bytes (links followed); false (errno) when unknown.
bool file_size_of(const char* name, std::int64_t* size);

// The last change of the file's contents, in nanoseconds since 1970 (links
// followed); false (errno telling why) when it cannot be had.
bool file_modified_time(const char* name, std::int64_t* nanoseconds);

// One entry of a folder: its name within the folder, and its kind with
// links to files followed and links to folders not (FileKind::other).
struct FolderEntry {
    const char* name;
    FileKind kind;
};
// Calls visit for each entry of the folder but "." and "..", in no set
// order; false (errno telling why) when the folder cannot be read. A visit
// that returns false ends the listing (the result is then true).
bool folder_list(const char* folder, bool (*visit)(void* context, const FolderEntry& entry),
                 void* context);
// Makes the folder (one level); true when it exists afterwards as a folder.
bool folder_make(const char* folder);

// The text of an error number, as strerror gives it (thread-safe).
const char* file_error_text(int error, char* buffer, std::size_t size);

}  // namespace tavrel
