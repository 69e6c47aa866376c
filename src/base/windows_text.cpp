/*
 * Converts UTF-8 names for the wide Windows calls and maps system error codes to errno values.
 * windows_path builds on windows_wide and rewrites a name only when its full path is long. When
 * the full path cannot be had, it gives back the plain wide name.
 */
#include <cerrno>

#include <tavrel/base/windows_text.h>

namespace tavrel {

std::wstring windows_wide(const char* text) {
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (size <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

std::wstring windows_path(const char* name) {
    std::wstring wide = windows_wide(name);
    if (wide.empty() || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    // Folders are limited to 248 characters (room for an 8.3 name), files to
    // 260; a name whose full path fits keeps its own spelling.
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // This size counts the terminating null: a full path of 247 characters gives 248 and keeps its
    // spelling, one of 248 gives 249 and takes the long form.
    if (size == 0 || size <= 248) return wide;
    std::wstring full(size, L'\0');
    DWORD written = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    // On success written leaves out the null and so is below size; size or more means the path did
    // not fit.
    if (written == 0 || written >= size) return wide;
    full.resize(written);
    // A share loses its two leading backslashes: \\server\share\a becomes \\?\UNC\server\share\a.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int windows_errno(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
            return EINVAL;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        default:
            return EIO;
    }
}

}  // namespace tavrel
