// The file system seam on Windows: a file's identity is its volume's serial
// number and its 64-bit file index (what GetFileInformationByHandle gives),
// so that two spellings of one file (SUNSET.PIX., .\sunset.pix) are one.
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <tavrel/base/file_system.h>
#include <tavrel/base/windows_text.h>

#include <windows.h>

namespace tavrel {

namespace {

FileIdentity identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    // Callers pass a handle without checking it: a failed open arrives here as
    // INVALID_HANDLE_VALUE and yields an identity with nothing filled in.
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) {
        return FileIdentity{};
    }
    FileIdentity identity;
    identity.known = true;
    // The attributes alone don't show that the handle is a disk file, so its type is asked for as
    // well.
    identity.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    identity.device = info.dwVolumeSerialNumber;
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. A high half of 1
    // and a low half of 5 give 4294967301.
    identity.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return identity;
}

HANDLE open_for_identity(const char* name) {
    std::wstring wide = windows_path(name);
    if (wide.empty()) return INVALID_HANDLE_VALUE;
    // Access 0 is enough to query a file and needs no right to read it; sharing everything keeps
    // this brief open from blocking others. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not
    // be opened. The caller closes the handle.
    return CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A name's size and times (links followed); false with errno.
bool attributes_of(const char* name, WIN32_FILE_ATTRIBUTE_DATA* data) {
    std::wstring wide = windows_path(name);
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, data)) {
        // With an empty path no system call was made, so GetLastError would hold some earlier
        // call's error; EINVAL is given instead.
        errno = wide.empty() ? EINVAL : windows_errno(GetLastError());
        return false;
    }
    return true;
}

}  // namespace

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

FileIdentity file_identity_of_descriptor(int descriptor) {
    // Caught here because _get_osfhandle hands a bad descriptor to the C runtime's invalid
    // parameter handler, which may end the process.
    if (descriptor < 0) return FileIdentity{};
    // The handle still belongs to the descriptor and must not be closed here, unlike the one
    // file_identity_of_name opens.
    return identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)));
}

FileIdentity file_identity_of_name(const char* name) {
    HANDLE handle = open_for_identity(name);
    FileIdentity identity = identity_of(handle);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return identity;
}

FileIdentity file_identity_of_name_itself(const char* name, bool* link) {
    *link = false;
    return file_identity_of_name(name);
}

bool file_resolve_path(const char*, char[FILE_PATH_SIZE]) {
    return false;  // the name itself is removed
}

bool file_name_is_file(const char*, const FileIdentity&) {
    return true;  // the name itself is removed
}

bool file_remove_if_same(const char* path, const FileIdentity& identity) {
    FileIdentity now = file_identity_of_name(path);
    // Folders and devices are refused even when the identity matches, and same_file refuses an
    // unknown identity.
    if (!now.regular || !same_file(now, identity)) return false;
    std::wstring wide = windows_path(path);
    return !wide.empty() && DeleteFileW(wide.c_str()) != 0;
}

FileKind file_kind_of(const char* name) {
    std::wstring wide = windows_path(name);
    // An empty wide path takes the same way out as a failed look-up, and the test below then picks
    // the errno that fits.
    DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = wide.empty() ? EINVAL : windows_errno(GetLastError());
        return FileKind::missing;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::other;
    return FileKind::regular;
}

bool file_size_of(const char* name, std::int64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes_of(name, &data)) return false;
    *size = static_cast<std::int64_t>(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 |
                                      data.nFileSizeLow);
    return true;
}

// The two halves are joined into one 64-bit count, moved to the 1970 epoch the POSIX side uses,
// and multiplied by 100 to give nanoseconds: a count 3 above the subtracted constant gives 300.
// Times before 1970 come out negative.
bool file_modified_time(const char* name, std::int64_t* nanoseconds) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributes_of(name, &data)) return false;
    // 100-nanosecond steps since 1601.
    std::int64_t ticks = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
        data.ftLastWriteTime.dwLowDateTime);
    *nanoseconds = (ticks - 116444736000000000LL) * 100;
    return true;
}

bool folder_list(const char* folder, bool (*visit)(void* context, const FolderEntry& entry),
                 void* context) {
    std::string pattern = folder;
    // A drive alone ("C:") is its current folder: its pattern is "C:*".
    bool drive = pattern.size() == 2 && pattern[1] == ':';
    if (!drive && (pattern.empty() || (pattern.back() != '/' && pattern.back() != '\\'))) {
        pattern += '\\';
    }
    pattern += '*';
    std::wstring wide = windows_path(pattern.c_str());
    WIN32_FIND_DATAW found;
    HANDLE listing = wide.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(wide.c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return true;  // an empty drive root
        errno = wide.empty() ? EINVAL : windows_errno(error);
        return false;
    }
    bool read_whole = true;
    // FindFirstFileW has already filled found with the first entry, so the body runs once before
    // FindNextFileW is called. A continue in the body still moves on to the next entry.
    for (bool more = true; more; more = FindNextFileW(listing, &found) != 0) {
        // The length -1 makes the count include the terminator: the name "a" gives 2, and the
        // resize below cuts the string back to 1.
        int size =
            WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0) continue;
        std::string name(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name.data(), size, nullptr, nullptr);
        name.resize(name.size() - 1);
        if (name == "." || name == "..") continue;
        FileKind kind = FileKind::regular;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // A folder's link (a junction or a symbolic link) is not followed.
            kind = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::other
                                                                                : FileKind::folder;
        } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            kind = FileKind::other;
        }
        // The name lives in a string local to this round, so the visitor must copy it to keep it.
        // A visitor that stops early still makes the listing a success.
        if (!visit(context, FolderEntry{name.c_str(), kind})) {
            FindClose(listing);
            return true;
        }
    }
    // Read before FindClose, which could replace the error. Any end other than ERROR_NO_MORE_FILES
    // means that entries may have been left out.
    read_whole = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(listing);
    if (!read_whole) errno = EIO;
    return read_whole;
}

bool folder_make(const char* folder) {
    std::wstring wide = windows_path(folder);
    if (!wide.empty() && CreateDirectoryW(wide.c_str(), nullptr) != 0) return true;
    // Kept before file_kind_of runs, since that sets errno itself when the name is missing.
    int error = wide.empty() ? EINVAL : windows_errno(GetLastError());
    // Whatever the error was, a folder that now stands at the name is what the caller asked for.
    if (file_kind_of(folder) == FileKind::folder) return true;
    errno = error;
    return false;
}

bool file_name_fold(const char* name, char* out, std::size_t size) {
    if (size == 0) return false;
    // Answered apart, because below an empty wide string means failure. The result is the empty
    // name itself.
    if (*name == '\0') {
        out[0] = '\0';
        return true;
    }
    std::wstring wide = windows_wide(name);
    // The mapping takes its length as an int, so a longer name is refused rather than cut by the
    // cast.
    if (wide.empty() || wide.size() > INT_MAX) return false;
    // The invariant upper case: what the file system's own table holds.
    int length = static_cast<int>(wide.size());
    // The first call only measures. The length is passed explicitly, so the count has no
    // terminator in it, and the second call must return that same count.
    int count = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), length, nullptr,
                              0, nullptr, nullptr, 0);
    if (count <= 0) return false;
    std::wstring upper(static_cast<std::size_t>(count), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), length, upper.data(),
                      count, nullptr, nullptr, 0) != count) {
        return false;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, upper.c_str(), count, nullptr, 0, nullptr, nullptr);
    // Measured again in UTF-8, as upper case can take a different number of bytes. "a.pix" becomes
    // "A.PIX", 5 bytes, and needs a size of 6 for the zero added below.
    if (bytes <= 0 || static_cast<std::size_t>(bytes) >= size) return false;
    WideCharToMultiByte(CP_UTF8, 0, upper.c_str(), count, out, bytes, nullptr, nullptr);
    out[bytes] = '\0';
    return true;
}

const char* file_error_text(int error, char* buffer, std::size_t size) {
    // The result may be this constant and not the buffer, so callers must use the returned
    // pointer.
    if (strerror_s(buffer, size, error) != 0) return "unknown error";
    return buffer;
}

}  // namespace tavrel
