// The record through which a later host finds the core already running on a data folder.
#include "app/running_core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_strict.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Points XDG_RUNTIME_DIR at a private temporary folder, so the tests do not meet the record of a
// core really running for this user. Members are initialized in declaration order, so tmp_ must
// stay ahead of the paths built from it.
class RunningCoreRecord : public ::testing::Test {
  protected:
    RunningCoreRecord()
        : runtime_(tmp_.path() / "run"), env_("XDG_RUNTIME_DIR", runtime_.string()) {
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
    }
    // The record as another process would have written it.
    void write_record(pid_t pid, const fs::path& dir) {
        ordered_json j = {{"pid", pid},
                          {"program", "tovra-cli --run"},
                          {"port", 4321},
                          {"secret", "s3"},
                          {"dataDir", dir.string()}};
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_TRUE(platform::write_file_atomic(*running_core_file(data_), dump_compact(j)));
    }

    TempDir tmp_;
    fs::path runtime_;
    ScopedEnv env_;
    fs::path data_ = tmp_.path() / "data";
};

TEST_F(RunningCoreRecord, IsOwnerOnlyAndGoesWithItsPublisher) {
    fs::path file;
    {
        // The inner block sets the lifetime: the record must exist until published is destroyed
        // and be gone afterwards.
        auto published = PublishedCore::publish(data_, {0, "tovra", 1234, "secret", ""});
        ASSERT_TRUE(published) << published.error();
        file = *running_core_file(data_);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(find_running_core(data_), std::nullopt) << "this process is no other core";
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(RunningCoreRecord, OnlyALiveProcessOnTheSameFolderCounts) {
    // The child only waits for a signal, giving a live pid that is not this process.
    const pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    write_record(live, data_);
    auto found = find_running_core(data_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 4321);
    EXPECT_EQ(found->secret, "s3");
    EXPECT_EQ(describe(*found), "tovra-cli --run (pid " + std::to_string(live) + ")");

    // The pid is still alive and the file is still the one for data_; just the folder named inside
    // differs.
    write_record(live, tmp_.path() / "elsewhere");
    EXPECT_EQ(find_running_core(data_), std::nullopt) << "another folder's record";

    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    // The child has been reaped as well as killed, since a zombie would still hold its pid.
    write_record(live, data_);
    EXPECT_EQ(find_running_core(data_), std::nullopt) << "a host that died left it behind";

    // A record cut off in mid-write counts as no core, not as an error.
    ASSERT_TRUE(platform::write_file_atomic(*running_core_file(data_), "{\"pid\":"));
    EXPECT_EQ(find_running_core(data_), std::nullopt);
}

}  // namespace
}  // namespace tovra
