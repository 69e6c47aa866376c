// The file system seam on POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <tavrel/base/file_system.h>

namespace tavrel {

namespace {

// Takes a filled stat, so the caller must have checked that its call succeeded. Device and inode
// together name a file, since inode numbers repeat from one file system to the next.
FileIdentity identity_of(const struct stat& info) {
    FileIdentity identity;
    identity.known = true;
    identity.regular = S_ISREG(info.st_mode);
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    return identity;
}

// strerror_r comes in two kinds; both are answered here.
[[maybe_unused]] const char* error_text(int result, char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
// Chosen when strerror_r returns the text itself, which may lie outside the caller's buffer; hence
// the returned pointer is passed on and the buffer ignored.
[[maybe_unused]] const char* error_text(const char* text, char*) {
    return text;
}

}  // namespace

// An unknown identity equals nothing, not even itself, so two failed look-ups never pass for one
// file.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

FileIdentity file_identity_of_descriptor(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return FileIdentity{};
    return identity_of(info);
}

FileIdentity file_identity_of_name(const char* name) {
    struct stat info {};
    if (::stat(name, &info) != 0) return FileIdentity{};
    return identity_of(info);
}

// Describes a link rather than its target, so a link that leads nowhere still has an identity.
// *link is set before the look-up and so is defined on failure too.
FileIdentity file_identity_of_name_itself(const char* name, bool* link) {
    struct stat info {};
    *link = false;
    if (::lstat(name, &info) != 0) return FileIdentity{};
    *link = S_ISLNK(info.st_mode);
    return identity_of(info);
}

bool file_resolve_path(const char* name, char out[FILE_PATH_SIZE]) {
    static_assert(FILE_PATH_SIZE >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
    // Resolved into a local buffer first: realpath may leave a partial path behind when it fails,
    // and out must then stay untouched.
    char resolved[FILE_PATH_SIZE];
    if (::realpath(name, resolved) == nullptr) return false;
    std::memcpy(out, resolved, std::strlen(resolved) + 1);
    return true;
}

bool file_name_is_file(const char* name, const FileIdentity& identity) {
    struct stat now {};
    return identity.known && ::lstat(name, &now) == 0 && S_ISREG(now.st_mode) &&
           static_cast<std::uint64_t>(now.st_dev) == identity.device &&
           static_cast<std::uint64_t>(now.st_ino) == identity.inode;
}

bool file_remove_if_same(const char* path, const FileIdentity& identity) {
    // lstat: a link put in the file's place is not the file.
    struct stat now {};
    // A missing name, an unknown identity and anything but a regular file are all refused before
    // device and inode are compared.
    if (!identity.known || ::lstat(path, &now) != 0 || !S_ISREG(now.st_mode)) return false;
    if (static_cast<std::uint64_t>(now.st_dev) != identity.device ||
        static_cast<std::uint64_t>(now.st_ino) != identity.inode) {
        return false;
    }
    return ::unlink(path) == 0;
}

FileKind file_kind_of(const char* name) {
    struct stat info {};
    // Every failure of stat reads as missing, a folder that may not be searched as well as a name
    // that isn't there; errno tells them apart.
    if (::stat(name, &info) != 0) return FileKind::missing;
    if (S_ISREG(info.st_mode)) return FileKind::regular;
    if (S_ISDIR(info.st_mode)) return FileKind::folder;
    return FileKind::other;
}

bool file_size_of(const char* name, std::int64_t* size) {
    struct stat info {};
    if (::stat(name, &info) != 0) return false;
    *size = static_cast<std::int64_t>(info.st_size);
    return true;
}

bool file_modified_time(const char* name, std::int64_t* nanoseconds) {
    struct stat info {};
    if (::stat(name, &info) != 0) return false;
    *nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                   static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return true;
}

namespace {

// A listed entry's kind: the listing's own type where the file system gives
// one (sparing a look-up of each name), else the name's; a link to a file is
// followed.
FileKind entry_kind(const struct dirent& entry, const char* path) {
#if defined(DT_UNKNOWN)
    switch (entry.d_type) {
        case DT_REG:
            return FileKind::regular;
        case DT_DIR:
            return FileKind::folder;
        case DT_UNKNOWN:
        // The listing says only that this is a link, not what it leads to, so it takes the slower
        // path below along with unknown types.
        case DT_LNK:
            break;
        default:
            return FileKind::other;
    }
#else
    (void)entry;
#endif
    struct stat info {};
    if (::lstat(path, &info) != 0) return FileKind::missing;  // gone since it was listed
    if (S_ISREG(info.st_mode)) return FileKind::regular;
    if (S_ISDIR(info.st_mode)) return FileKind::folder;
    // The link test must come first, because stat overwrites info with the target's data. A link
    // to a folder, or to nothing, ends as other.
    if (S_ISLNK(info.st_mode) && ::stat(path, &info) == 0 && S_ISREG(info.st_mode)) {
        return FileKind::regular;  // a link to a file: followed
    }
    return FileKind::other;
}

}  // namespace

bool folder_list(const char* folder, bool (*visit)(void* context, const FolderEntry& entry),
                 void* context) {
    DIR* listing = ::opendir(folder);
    if (listing == nullptr) return false;
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    // The length of the folder part with its slash: for "pix" the path is "pix/" and base is 4.
    // Each entry cuts the path back to it and appends its own name.
    std::size_t base = path.size();
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        path.resize(base);
        path += name;
        FileKind kind = entry_kind(*entry, path.c_str());
        // The name points into the listing's own entry, which the next readdir may overwrite, so a
        // visitor that keeps it must copy it.
        if (!visit(context, FolderEntry{name, kind})) break;
    }
    // Saved because closedir may change errno.
    int error = errno;
    ::closedir(listing);
    errno = error;
    return error == 0;
}

bool folder_make(const char* folder) {
    if (::mkdir(folder, 0777) == 0) return true;
    int error = errno;
    // A folder already there counts as made, also through a link, since file_kind_of follows
    // links. That look-up may change errno, hence the saved copy.
    if (error == EEXIST && file_kind_of(folder) == FileKind::folder) return true;
    errno = error;
    return false;
}

bool file_name_fold(const char* name, char* out, std::size_t size) {
    std::size_t length = std::strlen(name);
    // The terminator needs a byte too: a name of 5 bytes needs a size of at least 6. Names are
    // otherwise copied unchanged, so case stays significant.
    if (length >= size) return false;
    std::memcpy(out, name, length + 1);
    return true;
}

const char* file_error_text(int error, char* buffer, std::size_t size) {
    // Needs a size of at least 1. Emptied first so that the buffer is a valid string even if
    // strerror_r writes nothing to it.
    buffer[0] = '\0';
    return error_text(::strerror_r(error, buffer, size), buffer);
}

}  // namespace tavrel
