#pragma once
// Windows only: system errors as the errno values the rest of the program words.
#include <string>
#include <string_view>

namespace selvo::platform {

int errnoFromWindows(unsigned long error);
// The calling thread's last error, mapped.
int lastErrno();
// UTF-8 <-> UTF-16 for the wide calls.
std::wstring wideFromUtf8(std::string_view utf8);
std::string utf8FromWide(std::wstring_view wide);

} // namespace selvo::platform
