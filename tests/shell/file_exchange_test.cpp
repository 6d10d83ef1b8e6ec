/*
 * Checks how a master gets from memory to a file the user picks, along with the helpers around it:
 * error texts, result JSON, dropped files, navigation and the data folder. Saves run through
 * `saveMaster` with `FakeDialogs`, which hands out queued answers and records each dialog and
 * error box, while the writes themselves go to a real temporary folder. The environment is passed
 * in as a lookup function, so the cases about folders don't depend on the machine's own variables.
 * Some tests call `writeFileReplacing` directly to see the system error without a dialog.
 */
#include "fakes.hpp"
#include "shell/file_exchange.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace selvo {
namespace {

namespace fs = std::filesystem;
using test::FakeDialogs;
using test::TempDir;

// Only a view, nothing is copied: the text must outlive the span. The string literals passed here
// do.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The map is captured by value, so the lookup stays valid after the call. A name missing from it
// reads as an unset variable.
EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

// Names only, in whatever order the system lists them, so callers compare the count and not the
// sequence.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

TEST(SaveDialog, FileTypeFollowsTheNameEnding) {
    // The ending is matched without regard to case and needs its dot, so plain "mp3" falls to WAV.
    // Only the last ending counts, as "a.mp3.wav" shows.
    const std::pair<const char*, const char*> cases[] = {
        {"Ma chanson - Master.MP3", "Audio MP3"},
        {"a.mp3", "Audio MP3"},
        {"a.Mp3", "Audio MP3"},
        {"a.wav", "Audio WAV"},
        {"mp3", "Audio WAV"},
        {"a.mp3.wav", "Audio WAV"},
        {"AC_DC_ live_", "Audio WAV"},
    };
    for (const auto& [name, type] : cases) {
        const DialogSpec s = saveDialogSpec(name, std::nullopt);
        EXPECT_EQ(s.filterName, type) << name;
        EXPECT_EQ(s.title, "Enregistrer le master");
        EXPECT_EQ(s.extensions.size(), 1u);
        EXPECT_EQ(s.patternList(), "*." + s.defaultExtension);
    }
}

TEST(SaveDialog, DefaultExtensionIsAddedOnlyToNamesWithoutOne) {
    EXPECT_EQ(withDefaultExtension("/m/AC_DC_ live_", "wav"), fs::path("/m/AC_DC_ live_.wav"));
    EXPECT_EQ(withDefaultExtension("/m/song.flac", "wav"), fs::path("/m/song.flac"));
    // A leading dot doesn't start an extension, so ".hidden" counts as having none and gets one.
    EXPECT_EQ(withDefaultExtension("/m/.hidden", "mp3"), fs::path("/m/.hidden.mp3"));
}

// No answers are queued, so each dialog counts as cancelled and nothing is written; only the
// recorded start folders matter. They show the order: last folder, then the system's downloads
// folder, then "Downloads" under HOME, then none.
TEST(SaveMaster, StartsInLastFolderElseDownloads) {
    ShellState state;
    FakeDialogs dialogs;
    (void)saveMaster(dialogs, state, "a.wav", bytesOf("x"), envOf({{"HOME", "/home/u"}}));
    dialogs.downloads = "/home/u/Téléchargements";
    (void)saveMaster(dialogs, state, "a.wav", bytesOf("x"), envOf({{"HOME", "/home/u"}}));
    dialogs.downloads.reset();
    (void)saveMaster(dialogs, state, "a.wav", bytesOf("x"), envOf({}));
    state.lastFolder = "/music";
    (void)saveMaster(dialogs, state, "a.wav", bytesOf("x"), envOf({{"HOME", "/home/u"}}));
    ASSERT_EQ(dialogs.shown.size(), 4u);
    EXPECT_EQ(dialogs.shown[0].startFolder, fs::path("/home/u/Downloads"));
    EXPECT_EQ(dialogs.shown[1].startFolder, fs::path("/home/u/Téléchargements"));
    EXPECT_FALSE(dialogs.shown[2].startFolder.has_value());
    EXPECT_EQ(dialogs.shown[3].startFolder, fs::path("/music"));
}

TEST(SaveMaster, SavingElsewhereKeepsLastFolder) {
    TempDir dir;
    ShellState state;
    state.lastFolder = "/music";
    FakeDialogs dialogs;
    // The file is saved outside "/music", yet `lastFolder` must stay as it was: a save uses it as
    // a start but doesn't update it.
    dialogs.answers.push_back(dir.path / "m.wav");
    const SaveResult r = saveMaster(dialogs, state, "m.wav", bytesOf("abc"));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(state.lastFolder, fs::path("/music"));
}

TEST(SaveMaster, ReplacesAnExistingFileWhole) {
    TempDir dir;
    // The old content is far longer than the new three bytes, so a write that didn't drop the rest
    // would be seen.
    const auto target = dir.write("m.wav", std::string(1000, 'o'));
    ::chmod(target.c_str(), 0640);
    ShellState state;
    FakeDialogs dialogs;
    dialogs.answers.push_back(target);
    EXPECT_TRUE(saveMaster(dialogs, state, "m.wav", bytesOf("new")).ok());
    EXPECT_EQ(test::readFile(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The replaced file must keep its
    // own 0640 rather than get the default mode of a new one.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(dir.path).size(), 1u); // no temporary left
}

TEST(SaveMaster, WriteFailureShowsTheBoxAndLeavesNothingBehind) {
    TempDir dir;
    ShellState state;
    FakeDialogs dialogs;
    // The parent folder is missing, so the write fails with ENOENT, and the same text must reach
    // the result, the box and the JSON.
    dialogs.answers.push_back(dir.path / "no-such-folder" / "m.wav");
    const SaveResult r = saveMaster(dialogs, state, "m.wav", bytesOf("abc"));
    EXPECT_EQ(r.kind, SaveFault::failed);
    EXPECT_EQ(r.error, osErrorDescription(ENOENT));
    ASSERT_EQ(dialogs.errorBoxes.size(), 1u);
    EXPECT_EQ(dialogs.errorBoxes[0], "Impossible d'enregistrer le fichier :\n" + r.error);
    EXPECT_EQ(saveResultJson(r), "{\"ok\":false,\"error\":\"" + r.error + "\"}");

    // A folder chosen as the file.
    fs::create_directory(dir.path / "sub");
    EXPECT_EQ(writeFileReplacing(dir.path / "sub", bytesOf("abc")).error, osErrorDescription(EISDIR));
    // Only "sub" remains: neither failed write left a temporary file, and the missing folder
    // wasn't created.
    EXPECT_EQ(entries(dir.path).size(), 1u);
}

TEST(SaveMaster, ReadOnlyFileAndFolderAreRefusedUntouched) {
    // Root isn't held back by these permission bits, so the refusals below would not happen.
    if (runningAsRoot()) GTEST_SKIP() << "root writes past file permissions";
    TempDir dir;
    // The folder is writable, so renaming a new file over this one would succeed. The refusal has
    // to come from the file's own read-only mode.
    const auto locked = dir.write("locked.wav", "old");
    ::chmod(locked.c_str(), 0444);
    EXPECT_EQ(writeFileReplacing(locked, bytesOf("new")).error, osErrorDescription(EACCES));
    EXPECT_EQ(test::readFile(locked), "old");

    // The reverse case: the target doesn't exist yet, and it is the folder that forbids creating
    // it.
    fs::create_directory(dir.path / "ro");
    ::chmod((dir.path / "ro").c_str(), 0555);
    EXPECT_EQ(writeFileReplacing(dir.path / "ro" / "m.wav", bytesOf("new")).error,
              osErrorDescription(EACCES));
    EXPECT_TRUE(fs::is_empty(dir.path / "ro"));
}

TEST(SaveResultJson, ThreeShapes) {
    // Backslashes in the path must come out doubled, or the JSON would not parse back to the same
    // path.
    const auto saved = SaveResult::success(R"(C:\Users\user\Music\Song - Master.wav)");
    EXPECT_EQ(saveResultJson(saved), R"({"ok":true,"path":"C:\\Users\\user\\Music\\Song - Master.wav"})");
    const auto failed = SaveResult::failure(SaveFault::failed, "Permission denied (os error 13)");
    EXPECT_EQ(saveResultJson(failed), R"j({"ok":false,"error":"Permission denied (os error 13)"})j");
    // A cancelled save is told apart by its flag, and its message is left out of the JSON.
    EXPECT_EQ(saveResultJson(SaveResult::failure(SaveFault::cancelled, "Export annulé")),
              R"({"ok":false,"cancelled":true})");
}

TEST(OsError, FrenchTextThenTheCode) {
    EXPECT_EQ(osErrorDescription(EACCES), "Accès refusé (os error 13)");
    EXPECT_EQ(osErrorDescription(ENOSPC), "Plus de place sur le disque (os error 28)");
}

TEST(DropHandler, FiveEventsAndTheirScripts) {
    ShellState state;
    EXPECT_EQ(handleDrop(state, DropEvent::enter, {}), "document.body.classList.add('dragging')");
    EXPECT_EQ(handleDrop(state, DropEvent::over, {}), std::nullopt);
    EXPECT_EQ(handleDrop(state, DropEvent::leave, {}), "document.body.classList.remove('dragging')");
    EXPECT_EQ(handleDrop(state, DropEvent::drop, {}), "document.body.classList.remove('dragging')");
    // A drop without files only ends the highlight and leaves the path unset. With three files,
    // the first is the one kept.
    EXPECT_FALSE(state.droppedPath.has_value());
    EXPECT_EQ(handleDrop(state, DropEvent::drop, {"/a.wav", "/b.wav", "/c.wav"}), "selvoLoadDropped()");
    EXPECT_EQ(state.droppedPath, fs::path("/a.wav"));
}

TEST(Navigation, StaysOnThePrivateOrigin) {
    const std::pair<const char*, Navigation> cases[] = {
        {"selvo://selvo.localhost/", Navigation::allow},
        {"selvo://selvo.localhost/x?y", Navigation::allow},
        {"selvo://selvo.localhost", Navigation::drop},
        {"selvo://selvo.localhost.evil/", Navigation::drop},
        {"https://example.org/", Navigation::openExternally},
        {"http://example.org/", Navigation::drop},
        {"file:///etc/passwd", Navigation::drop},
        {"about:blank", Navigation::drop},
        {"javascript:alert(1)", Navigation::drop},
        {"HTTPS://example.org/", Navigation::drop},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(allowNavigation(address), expected) << address;
}

TEST(DataFolder, XdgThenHomeThenTemp) {
    EXPECT_EQ(dataFolder(envOf({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), fs::path("/x/SelvoMaster"));
    // A relative XDG_DATA_HOME is ignored, as if unset, and HOME decides.
    EXPECT_EQ(dataFolder(envOf({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
              fs::path("/h/.local/share/SelvoMaster"));
    // Without either, never a shared name in the temporary folder.
    EXPECT_NE(dataFolder(envOf({})), fs::temp_directory_path() / "SelvoMaster");
}

} // namespace
} // namespace selvo
