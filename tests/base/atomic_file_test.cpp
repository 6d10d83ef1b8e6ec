/*
 * Exercises whole-file replacement in real scratch folders: the tests write through AtomicFile or
 * writeFileAtomically, then read the target back and count the folder's entries, so a stray
 * temporary file shows up as one entry too many. An AtomicFile is constructed, written and
 * committed in that order, and leaving its scope without a commit discards the bytes. Refusals
 * come back as a Status whose step and system cause withReason joins, and the tests compare those
 * French sentences word for word. Permissions, links, racing writers and leftovers of killed
 * processes are set up with plain system calls.
 */
#include "base/atomic_file.hpp"
#include "base/system_error.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace selvo {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;

// Keeps the permission, set-id and sticky bits and drops the file type. stat follows links, and a
// failed stat gives 0, so a missing file reads like one of mode 0000.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AtomicFile, AppearsWholeOrNotAtAll) {
    TempDir dir;
    const fs::path target = dir.path / "out.bin";
    const std::uint8_t bytes[] = {1, 2, 3};

    { // abandoned: nothing left behind
        AtomicFile f(target);
        ASSERT_TRUE(f.status().ok());
        ASSERT_TRUE(f.write(bytes).ok());
        // Unnamed where the file system allows it, else one hidden name.
        EXPECT_EQ(dir.entries(), f.temporaryPath().empty() ? 0u : 1u);
    }
    // The scope ended without a commit, so the destructor has already discarded the temporary
    // file, named or not.
    EXPECT_EQ(dir.entries(), 0u);

    dir.write("out.bin", "old");
    { // no overwrite when the existing file is to be kept
        // The old file is there before construction, yet writing succeeds: with Existing::keep the
        // refusal comes from commit.
        AtomicFile f(target, Existing::keep);
        ASSERT_TRUE(f.write(bytes).ok());
        const Status s = f.commit();
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(withReason(s), "un fichier du même nom a été créé entre-temps");
    }
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(dir.entries(), 1u);

    { // replace
        AtomicFile f(target);
        ASSERT_TRUE(f.write(bytes).ok());
        EXPECT_TRUE(f.commit().ok());
    }
    // Three octal escapes, the same bytes 1, 2, 3 as the array above.
    EXPECT_EQ(readText(target), std::string("\1\2\3"));
    EXPECT_EQ(dir.entries(), 1u);

    // Only a regular file is replaced, keeping its mode.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // A replacement is a new file with a mode of its own, so the target's 0600 has to be carried
    // over to it.
    EXPECT_TRUE(writeFileAtomically(target, "new").ok());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    // Renaming over the FIFO would succeed and destroy it, so its kind has to be checked first.
    // The next line looks at the entry itself, without opening it.
    EXPECT_FALSE(writeFileAtomically(dir.path / "fifo", "x").ok());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path / "fifo")));
    EXPECT_FALSE(checkWritableTarget(dir.path / "fifo").ok());
    EXPECT_TRUE(checkWritableTarget(target).ok());

    // A folder that does not exist: a clear error with the system's reason, no crash.
    const Status missing = writeFileAtomically(dir.path / "missing" / "x.json", "{}");
    // The temporary file is made in the target's folder, so a missing folder already fails at this
    // step. The error field names the step alone; withReason adds the cause after a colon.
    EXPECT_EQ(missing.error, "création du fichier temporaire");
    EXPECT_EQ(withReason(missing), "création du fichier temporaire : fichier ou dossier introuvable");
}

TEST(AtomicFile, NewFilesTakeTheUmaskAndLinksAreWrittenThrough) {
    TempDir dir;
    // The umask belongs to the whole process. It is restored before the assertion, because a
    // failed ASSERT leaves the test at once and later tests would inherit 027.
    const mode_t before = ::umask(027);
    const Status made = writeFileAtomically(dir.path / "new.txt", "a");
    ::umask(before);
    ASSERT_TRUE(made.ok());
    // 0666 with the bits of 027 taken away is 0640.
    EXPECT_EQ(modeOf(dir.path / "new.txt"), 0640u);

    // The link stays a link; the file it names gets the bytes.
    const fs::path real = dir.write("real.txt", "old");
    fs::create_symlink(real, dir.path / "link.txt");
    ASSERT_TRUE(writeFileAtomically(dir.path / "link.txt", "new").ok());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path / "link.txt")));
    EXPECT_EQ(readText(real), "new");
    // new.txt, real.txt and link.txt, and no temporary file.
    EXPECT_EQ(dir.entries(), 3u);
}

TEST(AtomicFile, RefusalsLeaveWhatIsThere) {
    TempDir dir;
    fs::create_directory(dir.path / "sub");
    const Status folder = writeFileAtomically(dir.path / "sub", "x");
    EXPECT_EQ(folder.error, "la sortie est un dossier");
    EXPECT_EQ(withReason(checkWritableTarget(dir.path / "sub")), "la sortie est un dossier");
    EXPECT_TRUE(fs::is_directory(dir.path / "sub"));

    // The checks below need the system to deny access, which it does not do for root; the folder
    // checks above have already run.
    if (test::runningAsRoot()) GTEST_SKIP() << "root writes past file permissions";
    const fs::path locked = dir.write("locked.txt", "old");
    ::chmod(locked.c_str(), 0444);
    // The existing file's own permission is tested during construction, so the failure shows
    // before anything is written, with the raw errno beside the text.
    AtomicFile careful(locked, Existing::replaceIfWritable);
    EXPECT_EQ(careful.status().detail, "accès refusé");
    EXPECT_EQ(careful.errorCode(), EACCES);
    EXPECT_EQ(readText(locked), "old");
    // Without the check the folder's permission decides, as for any rename.
    EXPECT_TRUE(writeFileAtomically(locked, "new").ok());
    EXPECT_EQ(modeOf(locked), 0444u);

    fs::create_directory(dir.path / "ro");
    ::chmod((dir.path / "ro").c_str(), 0555);
    // x does not exist yet, so its folder is what gets judged, and the message says so.
    EXPECT_EQ(withReason(checkWritableTarget(dir.path / "ro" / "x")), "dossier de sortie : accès refusé");
    EXPECT_FALSE(writeFileAtomically(dir.path / "ro" / "x", "x").ok());
    EXPECT_TRUE(fs::is_empty(dir.path / "ro"));
}

TEST(AtomicFile, WritersRacingForOneKeptNameGiveOneFileAndOneClearRefusalEach) {
    TempDir dir;
    const fs::path target = dir.path / "out.wav";
    // One slot for each writer, so the threads share no element and need no lock.
    std::vector<std::string> said(4);
    {
        std::vector<std::jthread> writers;
        std::atomic<int> ready{0};
        for (int i = 0; i < 4; ++i)
            writers.emplace_back([&, i] {
                AtomicFile f(target, Existing::keep);
                const std::string bytes(1000, static_cast<char>('a' + i));
                (void)f.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
                // No writer commits before all four have written. The name is therefore still free
                // while they write, and a refusal can only come from commit.
                ready.fetch_add(1);
                while (ready.load() < 4) std::this_thread::yield();
                const Status s = f.commit();
                said[static_cast<std::size_t>(i)] = s.ok() ? "ok" : withReason(s);
            });
    }
    // The writers were joined at the end of the block, so their answers are complete here. One
    // success and three refusals account for all four.
    EXPECT_EQ(std::count(said.begin(), said.end(), "ok"), 1);
    EXPECT_EQ(std::count(said.begin(), said.end(), "un fichier du même nom a été créé entre-temps"), 3);
    EXPECT_EQ(readText(target).size(), 1000u);
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(AtomicFile, LinksThatNameNothingOrLoopAreRefusedAsLinks) {
    TempDir dir;
    fs::create_symlink(dir.path / "gone" / "x.wav", dir.path / "dangling.wav");
    // A link may name something that does not exist yet, which lets the first half of the loop be
    // made before the second.
    fs::create_symlink(dir.path / "loop-b.wav", dir.path / "loop-a.wav");
    fs::create_symlink(dir.path / "loop-a.wav", dir.path / "loop-b.wav");
    const std::pair<const char*, const char*> cases[] = {
        {"dangling.wav", "la sortie est un lien symbolique vers un fichier qui n’existe pas"},
        {"loop-a.wav", "la sortie est un lien symbolique en boucle"},
    };
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(withReason(checkWritableTarget(dir.path / name)), why);
        EXPECT_EQ(withReason(writeFileAtomically(dir.path / name, "x")), why);
        // Renaming over the path would have turned the link into a regular file.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path / name)));
    }
    EXPECT_EQ(dir.entries(), 3u);
}

// What a SIGKILL between linking and renaming leaves: a hidden name of ours that nobody holds.
TEST(AtomicFile, TheNextWriteRemovesOnlyOurOwnAbandonedTemporaryFiles) {
    TempDir dir;
    const auto aged = [&](const std::string& name) {
        const fs::path p = dir.write(name, "partial");
        // Access time, then modification time, both one billion seconds after the epoch, in 2001,
        // so the file is clearly older than the write below.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
        return p;
    };
    const fs::path leftover = aged(".selvo-0123456789abcdef.part");
    const fs::path held = aged(".selvo-fedcba9876543210.part"); // a writer still at work
    // Has the right form of name, but its time is set to 2096, so it cannot count as older than
    // the write and must stay.
    const fs::path future = dir.write(".selvo-00000000ffffffff.part", "newer than the export");
    const struct timespec later[2] = {{4000000000, 0}, {4000000000, 0}};
    ::utimensat(AT_FDCWD, future.c_str(), later, 0);
    // These three each miss the name pattern in one way: g is not a hexadecimal digit, 1234 is too
    // short, and the last has no leading dot.
    const fs::path notHex = aged(".selvo-0123456789abcdeg.part");
    const fs::path shortName = aged(".selvo-1234.part");
    const fs::path userFile = aged("selvo-0123456789abcdef.part");
    // The name fits here and on the next line, but a folder and a link are not temporary files, so
    // the name alone must not decide.
    fs::create_directory(dir.path / ".selvo-aaaaaaaaaaaaaaaa.part");
    fs::create_symlink(userFile, dir.path / ".selvo-bbbbbbbbbbbbbbbb.part");

    // flock ties the lock to this open file, so an attempt through another open conflicts even
    // within one process. It must stay open until the write below returns.
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ASSERT_TRUE(writeFileAtomically(dir.path / "out.wav", "new").ok());
    ::close(holder);

    EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
    // symlink_status looks at the entry itself, so the link counts as kept whatever it points to.
    for (const fs::path& kept :
         {held, future, notHex, shortName, userFile, dir.path / ".selvo-aaaaaaaaaaaaaaaa.part",
          dir.path / ".selvo-bbbbbbbbbbbbbbbb.part"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ(readText(dir.path / "out.wav"), "new");
}

TEST(SystemErrorText, CommonFailuresReadInFrench) {
    // EHWPOISON stands for codes without a sentence of their own: the text falls back to the
    // number, 133 on common Linux systems.
    const std::pair<int, const char*> cases[] = {
        {ENOENT, "fichier ou dossier introuvable"},
        {EACCES, "accès refusé"},
        {EROFS, "système de fichiers en lecture seule"},
        {ENOSPC, "plus de place sur le disque"},
        {EEXIST, "un fichier de ce nom existe déjà"},
        {ELOOP, "trop de liens symboliques (lien en boucle)"},
        {EISDIR, "c’est un dossier"},
        {ENOTDIR, "un élément du chemin n’est pas un dossier"},
        {ENAMETOOLONG, "nom de fichier trop long"},
        {EHWPOISON, "erreur système 133"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(systemErrorText(code), text) << code;
}

} // namespace
} // namespace selvo
