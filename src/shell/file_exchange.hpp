#pragma once
// Work with the user's files on the document's behalf: the open and save dialogs (behind the
// `Dialogs` interface, so a window layer or a test supplies them), the save flow, drops, the
// navigation rule and the folders the shell uses.
#include "base/outcome.hpp"
#include "shell/shell_state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {

struct DialogSpec {
    enum class Kind { open, save };
    Kind kind = Kind::open;
    std::string title;
    std::string filterName;              // the one file type's name
    std::vector<std::string> extensions; // without dots, in order
    std::string defaultExtension;        // added when the chosen name has none
    std::string proposedName;            // save only
    std::optional<std::filesystem::path> startFolder;

    // "*.wav;*.mp3;…"
    std::string patternList() const;
};

// Native dialogs. Called on worker threads; each call returns once the dialog (or box) is closed.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // The chosen file, or nothing when cancelled or when the dialog could not be shown.
    virtual std::optional<std::filesystem::path> choose(const DialogSpec& spec) = 0;
    // The write-failure box ("Échec de l'export"); returns when the user has closed it.
    virtual void showWriteError(const std::string& text) = 0;
    // The user's download folder as the desktop names it, when it names one.
    virtual std::optional<std::filesystem::path> downloadsFolder() = 0;
};

// The save dialog replaced by a fixed answer (the desktop program's SELVO_TEST_SAVE): a folder
// takes the proposed name, any other path is the chosen file, an empty one cancels. Open dialogs go
// to `real`; the write-failure box is printed on standard error instead of shown.
class FixedSaveDialogs : public Dialogs {
  public:
    FixedSaveDialogs(Dialogs& real, std::filesystem::path answer) : real_(real), answer_(std::move(answer)) {}
    std::optional<std::filesystem::path> choose(const DialogSpec& spec) override;
    void showWriteError(const std::string& text) override;
    std::optional<std::filesystem::path> downloadsFolder() override { return real_.downloadsFolder(); }

  private:
    Dialogs& real_;
    std::filesystem::path answer_;
};

inline constexpr std::string_view kWriteErrorTitle = "Échec de l'export";
inline constexpr std::string_view kWriteErrorLead = "Impossible d'enregistrer le fichier :\n";

DialogSpec openDialogSpec(std::optional<std::filesystem::path> lastFolder);
DialogSpec saveDialogSpec(std::string proposedName, std::optional<std::filesystem::path> startFolder);

// True when the name ends in ".mp3", in any letter case.
bool isMp3Name(std::string_view name);

// The chosen path with "." + ext appended when its file name has no extension.
std::filesystem::path withDefaultExtension(const std::filesystem::path& chosen, std::string_view ext);

// The open dialog, starting in `lastFolder` when set.
std::optional<std::filesystem::path> pickTrack(Dialogs& dialogs, ShellState& state);

// How a save ends other than with the path written: the dialog cancelled, or the write failed
// (`error`: the system's description).
enum class SaveFault { none, cancelled, failed };
using SaveResult = Outcome<std::filesystem::path, SaveFault>;

// Looks up an environment variable; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup processEnv();

// Starting folder of the save dialog when no track was served yet.
std::optional<std::filesystem::path> downloadsFallback(Dialogs& dialogs, const EnvLookup& env);

// Save dialog, then the write. A failed write shows the box (and waits for it) before returning.
SaveResult saveMaster(Dialogs& dialogs, ShellState& state, std::string_view proposedName,
                      std::span<const std::uint8_t> bytes, const EnvLookup& env = processEnv());

// The body of the /save reply for a result.
std::string saveResultJson(const SaveResult& r);

// The description of a system error: its French text (systemErrorText), then " (os error N)".
std::string osErrorDescription(int code);

// Writes the bytes to `path`, replacing the file only once all of them are on disk and only
// when it may be opened for writing: a failed write leaves any existing file as it was and no
// partial file behind. A failure's `error` is the system's description (osErrorDescription).
Status writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Drops over the web view.
enum class DropEvent { enter, over, drop, leave };
inline constexpr std::string_view kScriptDragging = "document.body.classList.add('dragging')";
inline constexpr std::string_view kScriptNotDragging = "document.body.classList.remove('dragging')";
inline constexpr std::string_view kScriptLoadDropped = "selvoLoadDropped()";

// Applies one drag event (paths only matter for a drop) and returns the script to post, if any.
std::optional<std::string> handleDrop(ShellState& state, DropEvent event,
                                      const std::vector<std::filesystem::path>& paths);

// Navigation rule of the web view.
inline constexpr std::string_view kPrivateOrigin = "selvo://selvo.localhost/";
enum class Navigation { allow, openExternally, drop };
Navigation allowNavigation(std::string_view address);

// The web view's data folder: SelvoMaster in $XDG_DATA_HOME, else in $HOME/.local/share, else
// in the account's home folder's .local/share, else a private folder (0700, this user's) in the
// temporary folder.
std::filesystem::path dataFolder(const EnvLookup& env = processEnv());

// A folder in `parent` named `name`-UID that only this user can enter, made when missing; when
// that name is taken by anything else, a fresh `name`-XXXXXX. Empty when none could be made.
std::filesystem::path privateFolderIn(const std::filesystem::path& parent, std::string_view name);

} // namespace selvo
