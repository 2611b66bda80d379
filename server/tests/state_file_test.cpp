// The server's state file as the client finds it on disk: what it says is only as good as who may
// write it.
#include "server/core/state_file.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/fs.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kAnyoneWrites = 0666;

// Whatever lies at the state file's path while the server runs (a regular file or a symlink to
// one that anyone may write), the next change leaves a regular file only the server's user may
// read and write, and what the link points to stays as it was.
TEST(StateFile, the_next_change_writes_a_private_file_whatever_lies_at_its_path) {
    for (const bool symlink : {true, false}) {
        SCOPED_TRACE(symlink ? "a symlink to a file anyone may write" : "a file anyone may write");
        testsupport::TempDir dir;
        const fs::path state = dir.path() / tessly::kStateFileName;
        const fs::path target = dir.path() / "open.txt";
        std::ofstream(target) << "untouched";
        ASSERT_EQ(::chmod(target.c_str(), kAnyoneWrites), 0);

        auto& publisher = tessly::StatePublisher::Instance();
        publisher.Open(state.string());
        if (symlink) {
            fs::remove(state);
            fs::create_symlink(target, state);
        } else {
            fs::rename(target, state);
        }
        publisher.SetPhase(tessly::ServerPhase::recording);

        struct stat st {};
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, tessly::kStateFileMode);
        std::string error;
        const auto read =
            tessly::ParseState(platform::readFile(state.string()).value_or(""), error);
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(read->phase, tessly::ServerPhase::recording);
        if (symlink) {
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, kAnyoneWrites);
            EXPECT_EQ(platform::readFile(target.string()), "untouched");
        }
        publisher.Open("");
    }
}

}  // namespace
