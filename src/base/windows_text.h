// UTF-8 names to the wide strings Windows opens files by, and its error
// codes to errno values; for the Windows sides of the seams only.
#pragma once

#include <string>

#include <windows.h>

namespace tavrel {

// The UTF-8 text as UTF-16; empty when it is not valid UTF-8.
std::wstring windows_wide(const char* text);
// A file name as Windows opens it: windows_wide, and for a name too long for
// the classic 260-character limit its full path in the long form (\\?\C:\...,
// \\?\UNC\server\...), which the Windows calls take at any length.
std::wstring windows_path(const char* name);
// errno for a GetLastError() code.
int windows_errno(DWORD error);

}  // namespace tavrel
