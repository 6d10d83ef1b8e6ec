#include "shell/file_exchange.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace selvo {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFolder, MadeClosedToOthersAndNeverAnotherUsersOrALink) {
    char tmpl[] = "/tmp/selvo-private-XXXXXX";
    const fs::path parent = ::mkdtemp(tmpl);
    auto closed = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
               (st.st_mode & 077) == 0;
    };
    const fs::path mine = privateFolderIn(parent, "Selvo");
    EXPECT_EQ(mine, parent / ("Selvo-" + std::to_string(::getuid())));
    EXPECT_TRUE(closed(mine));
    EXPECT_EQ(privateFolderIn(parent, "Selvo"), mine); // found again next time

    // Taken by a link (planted by someone else) or by a folder open to others: a fresh one.
    fs::remove(mine);
    fs::create_directory_symlink("/tmp", mine);
    const fs::path other = privateFolderIn(parent, "Selvo");
    EXPECT_NE(other, mine);
    EXPECT_TRUE(closed(other));
    fs::remove(mine);
    fs::create_directory(mine);
    fs::permissions(mine, fs::perms::all);
    EXPECT_NE(privateFolderIn(parent, "Selvo"), mine);
    fs::remove_all(parent);
}

} // namespace
} // namespace selvo
