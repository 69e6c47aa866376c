// The file system seam on Windows: a file's identity is its volume's serial
// number and its 64-bit file index (what GetFileInformationByHandle gives),
// so that two spellings of one file (SUNSET.PIX., .\sunset.pix) are one.
#include <io.h>

#include <cstring>

#include <tavrel/base/file_system.h>
#include <tavrel/base/windows_text.h>

#include <windows.h>

namespace tavrel {

namespace {

FileIdentity identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) {
        return FileIdentity{};
    }
    FileIdentity identity;
    identity.known = true;
    identity.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return identity;
}

HANDLE open_for_identity(const char* name) {
    std::wstring wide = windows_wide(name);
    if (wide.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

FileIdentity file_identity_of_descriptor(int descriptor) {
    if (descriptor < 0) return FileIdentity{};
    return identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)));
}

FileIdentity file_identity_of_name(const char* name) {
    HANDLE handle = open_for_identity(name);
    FileIdentity identity = identity_of(handle);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return identity;
}

bool file_resolve_path(const char*, char[FILE_PATH_SIZE]) {
    return false;  // the name itself is removed
}

bool file_remove_if_same(const char* path, const FileIdentity& identity) {
    FileIdentity now = file_identity_of_name(path);
    if (!now.regular || !same_file(now, identity)) return false;
    std::wstring wide = windows_wide(path);
    return !wide.empty() && DeleteFileW(wide.c_str()) != 0;
}

const char* file_error_text(int error, char* buffer, std::size_t size) {
    if (strerror_s(buffer, size, error) != 0) return "unknown error";
    return buffer;
}

}  // namespace tavrel
