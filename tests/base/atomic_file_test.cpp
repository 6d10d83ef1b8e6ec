#include "base/atomic_file.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace selvo {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;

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
    EXPECT_EQ(dir.entries(), 0u);

    dir.write("out.bin", "old");
    { // no overwrite when the existing file is to be kept
        AtomicFile f(target, Existing::keep);
        ASSERT_TRUE(f.write(bytes).ok());
        const Status s = f.commit();
        EXPECT_FALSE(s.ok());
        EXPECT_FALSE(s.error.empty());
        EXPECT_EQ(s.detail, std::strerror(EEXIST));
    }
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(dir.entries(), 1u);

    { // replace
        AtomicFile f(target);
        ASSERT_TRUE(f.write(bytes).ok());
        EXPECT_TRUE(f.commit().ok());
    }
    EXPECT_EQ(readText(target), std::string("\1\2\3"));
    EXPECT_EQ(dir.entries(), 1u);

    // Only a regular file is replaced, keeping its mode.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(writeFileAtomically(target, "new").ok());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(writeFileAtomically(dir.path / "fifo", "x").ok());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path / "fifo")));
    EXPECT_FALSE(checkWritableTarget(dir.path / "fifo").ok());
    EXPECT_TRUE(checkWritableTarget(target).ok());

    // A folder that does not exist: a clear error with the system's reason, no crash.
    const Status missing = writeFileAtomically(dir.path / "missing" / "x.json", "{}");
    EXPECT_EQ(missing.error, "création du fichier temporaire");
    EXPECT_EQ(withReason(missing), std::string("création du fichier temporaire : ") + std::strerror(ENOENT));
}

TEST(AtomicFile, NewFilesTakeTheUmaskAndLinksAreWrittenThrough) {
    TempDir dir;
    const mode_t before = ::umask(027);
    const Status made = writeFileAtomically(dir.path / "new.txt", "a");
    ::umask(before);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(modeOf(dir.path / "new.txt"), 0640u);

    // The link stays a link; the file it names gets the bytes.
    const fs::path real = dir.write("real.txt", "old");
    fs::create_symlink(real, dir.path / "link.txt");
    ASSERT_TRUE(writeFileAtomically(dir.path / "link.txt", "new").ok());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path / "link.txt")));
    EXPECT_EQ(readText(real), "new");
    EXPECT_EQ(dir.entries(), 3u);
}

TEST(AtomicFile, RefusalsLeaveWhatIsThere) {
    TempDir dir;
    fs::create_directory(dir.path / "sub");
    const Status folder = writeFileAtomically(dir.path / "sub", "x");
    EXPECT_EQ(folder.error, "la sortie est un dossier");
    EXPECT_EQ(withReason(checkWritableTarget(dir.path / "sub")), "la sortie est un dossier");
    EXPECT_TRUE(fs::is_directory(dir.path / "sub"));

    if (test::runningAsRoot()) GTEST_SKIP() << "root writes past file permissions";
    const fs::path locked = dir.write("locked.txt", "old");
    ::chmod(locked.c_str(), 0444);
    AtomicFile careful(locked, Existing::replaceIfWritable);
    EXPECT_EQ(careful.status().detail, std::strerror(EACCES));
    EXPECT_EQ(careful.errorCode(), EACCES);
    EXPECT_EQ(readText(locked), "old");
    // Without the check the folder's permission decides, as for any rename.
    EXPECT_TRUE(writeFileAtomically(locked, "new").ok());
    EXPECT_EQ(modeOf(locked), 0444u);

    fs::create_directory(dir.path / "ro");
    ::chmod((dir.path / "ro").c_str(), 0555);
    EXPECT_EQ(withReason(checkWritableTarget(dir.path / "ro" / "x")),
              std::string("dossier de sortie : ") + std::strerror(EACCES));
    EXPECT_FALSE(writeFileAtomically(dir.path / "ro" / "x", "x").ok());
    EXPECT_TRUE(fs::is_empty(dir.path / "ro"));
}

} // namespace
} // namespace selvo
