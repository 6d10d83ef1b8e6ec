/*
 * Checks that readWholeFile returns a regular file's bytes complete, and that it refuses anything
 * else without blocking. A refusal carries a short French headline in error and a longer sentence
 * with the system's cause in detail, and both are compared exactly.
 */
#include "base/file_read.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace selvo {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, ReadsRegularFilesWhole) {
    test::TempDir dir;
    const auto big = readWholeFile(dir.write("a", std::string(200000, 'z')));
    ASSERT_TRUE(big.ok()) << big.detail;
    EXPECT_EQ(big.value->size(), 200000u);
    EXPECT_EQ((*big.value)[199999], 'z');
    // An empty file is a success with an empty value, not an error.
    const auto empty = readWholeFile(dir.write("e", ""));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value->empty());
}

TEST(ReadWholeFile, RefusalsSayWhyInFrenchAndTheSystemsWords) {
    test::TempDir dir;
    const auto fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link to itself is the shortest loop; opening it fails with ELOOP.
    fs::create_symlink(dir.path / "loop", dir.path / "loop");
    struct Case {
        fs::path path;
        const char* headline;
        std::string detail;
    };
    const Case cases[] = {
        {dir.path / "missing", "Fichier introuvable",
         "ouverture impossible (fichier ou dossier introuvable)"},
        {dir.path, "Dossier, pas un fichier", "dossier, pas un fichier (c’est un dossier)"},
        // Refused, not waited on.
        {fifo, "Pas un fichier ordinaire", "pas un fichier ordinaire (périphérique, tube ou socket)"},
        {"/dev/zero", "Pas un fichier ordinaire", "pas un fichier ordinaire (périphérique, tube ou socket)"},
        {dir.path / "loop", "Lien symbolique en boucle",
         "ouverture impossible (trop de liens symboliques (lien en boucle))"},
    };
    for (const auto& c : cases) {
        // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so
        // either would hang the test if it were treated as a file.
        const auto r = readWholeFile(c.path);
        EXPECT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error, c.headline) << c.path;
        EXPECT_EQ(r.detail, c.detail) << c.path;
    }
    // Mode 0 does not stop root, so the last check would fail under it.
    if (test::runningAsRoot()) GTEST_SKIP() << "root reads past file permissions";
    const auto locked = dir.write("locked", "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(readWholeFile(locked).error, "Accès refusé");
}

} // namespace
} // namespace selvo
