// The file_system.h side of the page: no file system, only the input and the
// output in memory (memory_files.h), each with an identity of its own, so
// that the conversion can tell them apart; every other name reaches nothing.
// (The module's system calls are stubs that claim success, so the POSIX side
// would find every name to be one and the same file.)
#include <cerrno>
#include <cstring>

#include <tavrel/base/file_system.h>

#include "memory_files.h"

namespace tavrel {

namespace {

constexpr FileIdentity INPUT_IDENTITY{true, true, 1, 1};
constexpr FileIdentity OUTPUT_IDENTITY{true, true, 1, 2};

}  // namespace

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

FileIdentity file_identity_of_descriptor(int descriptor) {
    if (descriptor == web::MEMORY_INPUT_DESCRIPTOR && web::memory_input().open) {
        return INPUT_IDENTITY;
    }
    errno = EBADF;
    return FileIdentity{};
}

FileIdentity file_identity_of_name(const char* name) {
    const web::MemoryInput& input = web::memory_input();
    const web::MemoryOutput& output = web::memory_output();
    if (input.name != nullptr && std::strcmp(name, input.name) == 0) return INPUT_IDENTITY;
    if (output.open && output.name != nullptr && std::strcmp(name, output.name) == 0) {
        return OUTPUT_IDENTITY;
    }
    errno = ENOENT;
    return FileIdentity{};
}

bool file_resolve_path(const char*, char*) {
    errno = ENOENT;
    return false;
}

bool file_remove_if_same(const char*, const FileIdentity&) {
    return false;  // the entry point drops a failed output itself
}

FileKind file_kind_of(const char* name) {
    return file_identity_of_name(name).known ? FileKind::regular : FileKind::missing;
}

bool file_size_of(const char* name, std::int64_t* size) {
    const web::MemoryInput& input = web::memory_input();
    if (input.name == nullptr || std::strcmp(name, input.name) != 0) {
        errno = ENOENT;
        return false;
    }
    *size = static_cast<std::int64_t>(input.size);
    return true;
}

bool file_modified_time(const char*, std::int64_t*) {
    errno = ENOSYS;
    return false;
}

bool folder_list(const char*, bool (*)(void*, const FolderEntry&), void*) {
    errno = ENOENT;
    return false;
}

bool folder_make(const char*) {
    errno = EROFS;
    return false;
}

const char* file_error_text(int error, char* buffer, std::size_t size) {
    std::strncpy(buffer, std::strerror(error), size - 1);
    buffer[size - 1] = '\0';
    return buffer;
}

}  // namespace tavrel
