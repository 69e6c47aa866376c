// UTF-8 names to the wide strings Windows opens files by, and its error
// codes to errno values; for the Windows sides of the seams only.
#pragma once

#include <string>

#include <windows.h>

namespace tavrel {

// The UTF-8 text as UTF-16; empty when it is not valid UTF-8.
std::wstring windows_wide(const char* text);
// errno for a GetLastError() code.
int windows_errno(DWORD error);

}  // namespace tavrel
