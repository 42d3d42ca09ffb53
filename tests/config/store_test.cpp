/*
 * Pins down where the configuration file lives and what loading and saving do to it on disk. The
 * first tests steer directory lookup through environment variables, whose overrides last as long
 * as the enclosing braces. The later ones work in a temporary directory: they plant a file, call
 * the store or the free load and save functions, then compare the returned record and the files
 * left behind. Loading is lenient or strict depending on the call, while saving also makes backups
 * and clears out stale temporary copies, so several tests depend on what was on disk before the
 * save.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/store.hpp"
#include "platform/files.hpp"
#include "support/param_name.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DataDir, FollowsXdgDataHomeAndFallsBackToHome) {
    // Cleared first because an absolute value here outranks XDG_DATA_HOME, and one inherited from
    // the developer's shell would decide the cases below.
    ScopedEnv no_override("TOVRA_DATA_HOME", std::nullopt);
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(*resolve_data_dir(), fs::path("/srv/data/com.molvek.tovra"));
    }
    {
        // A relative XDG_DATA_HOME counts as unset, so HOME decides and .local/share is added to
        // it.
        ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(*resolve_data_dir(), fs::path("/home/u/.local/share/com.molvek.tovra"));
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        auto dir = resolve_data_dir();
        ASSERT_FALSE(dir);
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // message begins with this prefix.
        EXPECT_EQ(dir.error().rfind("无法获取应用数据目录: ", 0), 0u) << dir.error();
    }
}

TEST(DataDir, TheAppsOwnOverrideComesFirstAndMustBeAbsolute) {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    {
        ScopedEnv own("TOVRA_DATA_HOME", "/srv/tovra");
        EXPECT_EQ(*resolve_data_dir(), fs::path("/srv/tovra/com.molvek.tovra"));
    }
    // The relative override is skipped without an error, and lookup moves on to XDG_DATA_HOME,
    // still set from the top of the test.
    ScopedEnv own("TOVRA_DATA_HOME", "relative/ignored");
    EXPECT_EQ(*resolve_data_dir(), fs::path("/srv/data/com.molvek.tovra"));
}

// The store resolves the data directory at each use: a command run while it cannot be found fails
// with that reason, and the same store works again once it can.
TEST(ConfigStore, ResolvesTheDataDirectoryAtEachUse) {
    TempDir tmp;
    // Built without a directory, unlike the stores below, so it has to look one up from the
    // environment.
    ConfigStore store;
    ClientConfig c = default_config();
    c.server_addr = "frps.local";
    {
        // All three sources are cleared, since an absolute value in one of them would be enough to
        // give a directory.
        ScopedEnv own("TOVRA_DATA_HOME", std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        auto saved = store.save(c);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().rfind("无法获取应用数据目录: ", 0), 0u) << saved.error();
        EXPECT_FALSE(store.load());
    }
    ScopedEnv own("TOVRA_DATA_HOME", tmp.path().string());
    ASSERT_TRUE(store.save(c));
    EXPECT_TRUE(fs::exists(tmp.path() / "com.molvek.tovra" / "client-config.json"));
    EXPECT_EQ(*store.load(), c);
}

TEST(ConfigStore, MigrationIsSavedOnlyWhereAsked) {
    TempDir tmp;
    ConfigStore store(tmp.path());
    ClientConfig c = default_config();
    // One of the retired endpoints in the Migration table further down, so a migrating load has to
    // replace it.
    c.api_base = "http://localhost:9100";
    ASSERT_TRUE(store.save(c));
    // This call changes only the record it returns: the plain load after it still reads port 9100
    // from the file. The saving variant must come last, as it rewrites that file.
    EXPECT_EQ(store.load_migrated()->api_base, default_api_base());
    EXPECT_EQ(store.load()->api_base, "http://localhost:9100");
    EXPECT_EQ(store.load_and_save_migration()->api_base, default_api_base());
    EXPECT_EQ(store.load()->api_base, default_api_base());
}

TEST(Store, MissingFileGivesFactoryConfigAndWritesNothing) {
    TempDir tmp;
    auto path = tmp.path() / "client-config.json";
    ClientConfig a = load_config(path);
    EXPECT_EQ(a.proxies.size(), 1u);
    EXPECT_FALSE(fs::exists(path));
}

TEST(Store, SaveThenLoadGivesTheSameRecordInAnOwnerOnlyFile) {
    TempDir tmp;
    // Neither parent folder exists yet, so the save has to create both.
    auto path = tmp.path() / "nested" / "dir" / "client-config.json";
    ClientConfig c = default_config();
    c.token = "secret";
    // The outer spaces must survive the round trip, which shows that neither saving nor loading
    // trims values.
    c.server_addr = "  spaced  ";
    ASSERT_TRUE(save_config(path, c));
    EXPECT_EQ(load_config(path), c);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
}

// The id of a process that has just ended.
pid_t ended_pid() {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and the buffered output the child copied from the test
    // process.
    if (pid == 0) ::_exit(0);
    // The child must be reaped: until waitpid collects it, it stays a zombie and its pid still
    // exists.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(Store, SaveRemovesTemporaryCopiesLeftByKilledWritersOnly) {
    TempDir tmp;
    auto path = tmp.path() / "client-config.json";
    auto put = [&](const std::string& name, bool old) {
        { std::ofstream(tmp.path() / name) << "half a config"; }
        // The stream above is closed by its own braces first, because a later flush would set the
        // modification time back to now.
        if (old)
            fs::last_write_time(tmp.path() / name,
                                fs::file_time_type::clock::now() - std::chrono::hours(2));
    };
    const std::string dead = std::to_string(ended_pid());
    // The parent's pid belongs to a running process other than this one, so it stands for another
    // live writer.
    const std::string alive = std::to_string(::getppid());
    put("client-config.json.tmp-" + dead + "-17", false);   // its writer was killed
    put("client-config.json.tmp-" + alive + "-18", true);   // hours old: its pid was reused
    put("client-config.json.tmp-" + alive + "-19", false);  // a live writer's, in flight
    put("frpc.toml.tmp-" + dead + "-20", false);            // another file's
    put("client-config.json.tmp-notes", false);             // not of our naming
    ASSERT_TRUE(save_config(path, default_config()));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.insert(e.path().filename());
    // Copies 17 and 18 are gone, one for its dead writer and one for its age. Comparing the whole
    // set also shows that the save left no temporary file of its own.
    EXPECT_EQ(left, (std::set<std::string>{
                        "client-config.json", "client-config.json.tmp-" + alive + "-19",
                        "frpc.toml.tmp-" + dead + "-20", "client-config.json.tmp-notes"}));
}

TEST(Store, UnusableFileIsBackedUpBeforeTheFirstOverwriteOnly) {
    TempDir tmp;
    auto path = tmp.path() / "client-config.json";
    auto bak = tmp.path() / "client-config.json.bak";
    // The trailing comma makes this invalid JSON.
    const std::string broken = R"({"serverAddr":"a","serverPort":1,})";
    ASSERT_TRUE(platform::write_file_atomic(path, broken));
    ASSERT_TRUE(platform::write_file_atomic(bak, "older backup"));

    ClientConfig loaded = load_config(path);
    ASSERT_TRUE(save_config(path, loaded));
    EXPECT_EQ(*platform::read_file(bak), broken) << "the older .bak is replaced";

    ClientConfig changed = loaded;
    changed.token = "x";
    ASSERT_TRUE(save_config(path, changed));
    // The first save left valid JSON on disk, so the second has nothing to rescue; a copy made now
    // would have replaced the broken text in the backup.
    EXPECT_EQ(*platform::read_file(bak), broken) << "a usable file is not backed up";
    EXPECT_EQ(load_config(path), changed);
}

TEST(Store, OversizedFileIsRefusedAndLeftAsItIs) {
    TempDir tmp;
    auto path = tmp.path() / "client-config.json";
    // Sparse: costs no disk, yet reading it whole would cost its full size in memory.
    { std::ofstream(path) << R"({"serverAddr":"a","serverPort":1})"; }
    // Growing the file pads it with zero bytes, to one byte past the limit.
    fs::resize_file(path, kMaxConfigFileBytes + 1);
    const auto before = fs::last_write_time(path);
    ConfigStore store(tmp.path());

    auto loaded = store.load_and_save_migration();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("16 MiB"), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(path.string()), std::string::npos) << loaded.error();
    // Saving is refused with the same message, so a file too large to read is not overwritten
    // either.
    auto saved = store.save(default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), loaded.error());

    EXPECT_EQ(fs::file_size(path), kMaxConfigFileBytes + 1);
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_FALSE(fs::exists(tmp.path() / "client-config.json.bak"));

    // A file with no end is refused the same way instead of being read for ever.
    fs::remove(path);
    // The device reports no length of its own, so a check of the file size alone would let it
    // through.
    fs::create_symlink("/dev/zero", path);
    EXPECT_FALSE(store.load());
}

// At launch, not only at the next save: the broken file is kept beside it the moment it is read,
// and what the page is told names the file and why.
TEST(Store, UnreadableFileIsKeptAtOnceAndExplained) {
    TempDir tmp;
    const ConfigStore store(tmp.path());
    EXPECT_EQ(*store.load_problem(), std::nullopt) << "no file is not a problem";
    auto path = tmp.path() / "client-config.json";
    const std::string broken = R"({"serverAddr":"a","proxies":[)";
    ASSERT_TRUE(platform::write_file_atomic(path, broken));

    // The strict load reports the parse error, while the lenient call below still returns a record
    // for the same file.
    ASSERT_FALSE(store.load_checked());
    EXPECT_THAT(store.load_checked().error(),
                ::testing::StartsWith("配置文件 " + path.string() + " 无法读取: "));
    ASSERT_TRUE(store.load_and_save_migration()) << "the window still opens";
    EXPECT_EQ(*platform::read_file(tmp.path() / "client-config.json.bak"), broken);
    EXPECT_EQ(*platform::read_file(path), broken) << "nothing is replaced before a save";
    // The dereference opens the result only; the optional inside it then says whether there is a
    // problem.
    auto problem = *store.load_problem();
    ASSERT_TRUE(problem);
    EXPECT_THAT(*problem, ::testing::HasSubstr(path.string() + " 无法读取"));
    EXPECT_THAT(*problem, ::testing::HasSubstr("client-config.json.bak"));
}

TEST(Store, SaveFailureCarriesTheSystemMessage) {
    TempDir tmp;
    // A regular file in the place of a directory makes the save fail even for root, which a
    // permission bit would not.
    auto blocker = tmp.path() / "file";
    ASSERT_TRUE(platform::write_file_atomic(blocker, "x"));
    auto st = save_config(blocker / "client-config.json", default_config());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("os error"), std::string::npos) << st.error();
}

// One table row: a stored address and whether it is replaced. When it is not, the address must
// come back unchanged.
struct MigrationCase {
    const char* api_base;
    bool migrated;
};

class Migration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(Migration, ReplacesOnlyTheRetiredEndpoints) {
    ClientConfig c = default_config();
    c.api_base = GetParam().api_base;
    EXPECT_EQ(migrate_api_base(c), GetParam().migrated) << GetParam().api_base;
    EXPECT_EQ(c.api_base, GetParam().migrated ? default_api_base() : GetParam().api_base);
}

// Outer spaces and letter case do not matter, and port 9100 matches with or without a path.
// Without a port, only the bare http address matches: a trailing slash already keeps it, as do
// https, another port and an empty value.
INSTANTIATE_TEST_SUITE_P(Bases, Migration,
                         ::testing::Values(MigrationCase{"  HTTP://LOCALHOST:9100/  ", true},
                                           MigrationCase{"http://127.0.0.1:9100/api", true},
                                           MigrationCase{"http://localhost", true},
                                           MigrationCase{"http://127.0.0.1", true},
                                           MigrationCase{"http://localhost:9200", false},
                                           MigrationCase{"https://localhost", false},
                                           MigrationCase{"http://localhost/", false},
                                           MigrationCase{"", false}),
                         [](const ::testing::TestParamInfo<MigrationCase>& row) {
                             // The test framework wants unique names without punctuation, which
                             // raw addresses are not, so the row index is passed along with the
                             // text.
                             return testing::param_name(row.index, row.param.api_base);
                         });

}  // namespace
}  // namespace tovra
