#pragma once
// The user's folders as each system names them, and the process environment in UTF-8.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace selvo::platform {

using Environment = std::function<std::optional<std::string>(const char*)>;

// A variable of the process environment, UTF-8.
std::optional<std::string> environmentVariable(const char* name);

// The folder holding the program's data, named `name` ("SelvoMaster"): inside $XDG_DATA_HOME or
// ~/.local/share on Linux, %LOCALAPPDATA% on Windows; a private folder in the temporary folder when
// neither can be found. Not created here.
std::filesystem::path dataFolder(const Environment& env, std::string_view name);

// The user's download folder when the environment tells it (~/Downloads, %USERPROFILE%\Downloads).
std::optional<std::filesystem::path> downloadsFolder(const Environment& env);

// A folder inside `parent` that only this user may enter, made if needed; empty when none can be
// had.
std::filesystem::path privateFolderIn(const std::filesystem::path& parent, std::string_view name);

// A new folder in the temporary folder, its name starting with `prefix`, only this user's; empty
// when it cannot be made.
std::filesystem::path makeTemporaryFolder(std::string_view prefix);

} // namespace selvo::platform
