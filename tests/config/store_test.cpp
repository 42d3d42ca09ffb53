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
    auto path = tmp.path() / "nested" / "dir" / "client-config.json";
    ClientConfig c = default_config();
    c.token = "secret";
    c.server_addr = "  spaced  ";
    ASSERT_TRUE(save_config(path, c));
    EXPECT_EQ(load_config(path), c);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left beside it: only the copy a restore brings back.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"client-config.json", "client-config.json.bak"}));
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
        if (old)
            fs::last_write_time(tmp.path() / name,
                                fs::file_time_type::clock::now() - std::chrono::hours(2));
    };
    const std::string dead = std::to_string(ended_pid());
    const std::string alive = std::to_string(::getppid());
    put("client-config.json.tmp-" + dead + "-17", false);   // its writer was killed
    put("client-config.json.tmp-" + alive + "-18", true);   // hours old: its pid was reused
    put("client-config.json.tmp-" + alive + "-19", false);  // a live writer's, in flight
    put("frpc.toml.tmp-" + dead + "-20", false);            // another file's
    put("client-config.json.tmp-notes", false);             // not of our naming
    ASSERT_TRUE(save_config(path, default_config()));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"client-config.json", "client-config.json.bak",
                                           "client-config.json.tmp-" + alive + "-19",
                                           "frpc.toml.tmp-" + dead + "-20",
                                           "client-config.json.tmp-notes"}));
}

TEST(Store, OversizedFileIsRefusedAndLeftAsItIs) {
    TempDir tmp;
    auto path = tmp.path() / "client-config.json";
    // Sparse: costs no disk, yet reading it whole would cost its full size in memory.
    { std::ofstream(path) << R"({"serverAddr":"a","serverPort":1})"; }
    fs::resize_file(path, kMaxConfigFileBytes + 1);
    const auto before = fs::last_write_time(path);
    ConfigStore store(tmp.path());

    auto loaded = store.load_and_save_migration();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("16 MiB"), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(path.string()), std::string::npos) << loaded.error();
    auto saved = store.save(default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), loaded.error());

    EXPECT_EQ(fs::file_size(path), kMaxConfigFileBytes + 1);
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_FALSE(fs::exists(tmp.path() / "client-config.json.bak"));

    // A file with no end is refused instead of being read for ever.
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    EXPECT_THAT(store.load_checked().error(), ::testing::HasSubstr("不是普通文件"));
}

// Runs `body` as an ordinary user when the tests run as root (who reads any file whatever its
// mode), so a file without read permission is unreadable as it is for the owner of a desktop.
// The folder is handed to that user first. Answers false when the body failed.
template <class Body>
bool as_ordinary_user(const fs::path& dir, Body body) {
    if (::geteuid() != 0) {
        body();
        return !::testing::Test::HasFailure();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chown(dir.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Store, EverySaveKeepsItsBytesAsTheCopyARestoreBringsBack) {
    TempDir tmp;
    const ConfigStore store(tmp.path());
    ClientConfig c = default_config();
    c.proxies[0].name = "web";
    ASSERT_TRUE(store.save(c));
    const auto path = tmp.path() / "client-config.json";
    EXPECT_EQ(*platform::read_file(tmp.path() / "client-config.json.bak"),
              *platform::read_file(path));

    // A hand edit that reads well becomes the copy once the window has read it.
    ClientConfig edited = c;
    edited.proxies[0].name = "edited";
    ASSERT_TRUE(platform::write_file_atomic(path, to_pretty_json(edited)));
    ASSERT_TRUE(store.load_and_save_migration());
    EXPECT_EQ(load_config(tmp.path() / "client-config.json.bak"), edited);
}

// Builds before this one kept a broken file as client-config.json.bak; it may be the only place
// the user's tunnels are left, so the next save moves it aside instead of writing over it.
TEST(Store, AnOlderUnusableCopyIsMovedAsideNotOverwritten) {
    TempDir tmp;
    const ConfigStore store(tmp.path());
    const std::string old = R"({"serverAddr":"a","serverPort":1,"proxies":[],})";
    ASSERT_TRUE(platform::write_file_atomic(tmp.path() / "client-config.json.bak", old));
    ASSERT_TRUE(store.save(default_config()));
    EXPECT_EQ(*platform::read_file(tmp.path() / "client-config.json.bak.1"), old);
    EXPECT_EQ(load_config(tmp.path() / "client-config.json.bak"),
              load_config(tmp.path() / "client-config.json"));
}

struct UnusableCase {
    const char* label;
    // Puts the unusable thing at the configuration's place.
    void (*make)(const fs::path& file);
    const char* reason;  // a part of what the user is told
};

void write_text(const fs::path& file, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(file, text));
}

class UnusableFile : public ::testing::TestWithParam<UnusableCase> {};

// Whatever makes the file unusable, the user is told the truth (which file, why, and that no copy
// was made), nothing blocks, and no save replaces it.
TEST_P(UnusableFile, IsReportedTruthfullyAndNeverReplaced) {
    TempDir tmp;
    const auto file = tmp.path() / "client-config.json";
    const UnusableCase& c = GetParam();
    EXPECT_TRUE(as_ordinary_user(tmp.path(), [&] {
        c.make(file);
        const ConfigStore store(tmp.path());
        const auto before = fs::symlink_status(file).type();

        auto checked = store.load_checked();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.cause(), Cause::ConfigUnreadable);
        EXPECT_THAT(checked.error(),
                    ::testing::StartsWith("配置文件 " + file.string() + " 无法读取: "));
        EXPECT_THAT(checked.error(), ::testing::HasSubstr(c.reason));
        auto shown = store.load_and_save_migration();
        ASSERT_TRUE(shown) << "the window still opens";
        EXPECT_TRUE(shown->proxies.empty()) << "no factory tunnel shown as if it were the user's";

        auto problem = *store.problem();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->file, file.string());
        EXPECT_EQ(problem->backup, "") << "there is no copy to restore";
        EXPECT_THAT(problem->text, ::testing::HasSubstr("没有可以恢复的副本"));
        EXPECT_THAT(problem->text, ::testing::Not(::testing::HasSubstr("另存为")));

        int announced = 0;
        store.on_saved([&](const ClientConfig&, std::uint64_t) { ++announced; });
        auto saved = store.save(default_config());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.cause(), Cause::ConfigUnreadable);
        EXPECT_THAT(saved.error(), ::testing::HasSubstr(file.string()));
        EXPECT_THAT(saved.error(), ::testing::HasSubstr("没有保存"));
        EXPECT_EQ(announced, 0);
        EXPECT_EQ(fs::symlink_status(file).type(), before) << "the file is where it was";
        EXPECT_FALSE(fs::exists(tmp.path() / "client-config.json.bak"));
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnusableFile,
    ::testing::Values(
        UnusableCase{
            "TrailingComma",
            [](const fs::path& f) { write_text(f, R"({"serverAddr":"a","serverPort":1,})"); }, ""},
        UnusableCase{"NoReadPermission",
                     [](const fs::path& f) {
                         write_text(f, R"({"serverAddr":"a","serverPort":1})");
                         fs::permissions(f, fs::perms::none);
                     },
                     "Permission denied"},
        UnusableCase{"Folder", [](const fs::path& f) { fs::create_directory(f); }, "文件夹"},
        UnusableCase{"Fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
                     "不是普通文件"}),
    testing::LabelName());

// The two ways out of a broken file keep it as client-config.json.bak.N, never over an earlier
// one: restore brings the last saved configuration back, reset starts over.
TEST(Store, RestoreAndResetKeepTheBrokenFileNumbered) {
    TempDir tmp;
    const ConfigStore store(tmp.path());
    const auto file = tmp.path() / "client-config.json";
    std::vector<std::uint64_t> revisions;
    store.on_saved([&](const ClientConfig&, std::uint64_t r) { revisions.push_back(r); });

    EXPECT_FALSE(store.restore()) << "nothing saved yet, nothing to restore";
    ClientConfig mine = default_config();
    mine.proxies[0].name = "nas";
    ASSERT_TRUE(store.save(mine));
    const std::string broken = R"({"serverAddr":"a","serverPort":1,})";
    write_text(file, broken);
    ASSERT_TRUE((*store.problem())->backup.size());

    auto restored = store.restore();
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, mine);
    EXPECT_EQ(load_config(file), mine);
    EXPECT_EQ(*platform::read_file(tmp.path() / "client-config.json.bak.1"), broken);
    EXPECT_EQ(*store.problem(), std::nullopt);

    write_text(file, broken + " ");
    auto reset = store.reset();
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(reset->proxies, default_config().proxies);
    EXPECT_EQ(*store.load(), *reset);
    EXPECT_EQ(*platform::read_file(tmp.path() / "client-config.json.bak.1"), broken);
    EXPECT_EQ(*platform::read_file(tmp.path() / "client-config.json.bak.2"), broken + " ");
    EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2, 3}));

    // A kept copy that cannot be read is not restored: the broken file stays.
    write_text(file, broken);
    write_text(tmp.path() / "client-config.json.bak", broken);
    auto refused = store.restore();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("没有可以恢复的副本"));
    EXPECT_EQ(*platform::read_file(file), broken);
}

// Every save that writes is announced once, in order, through any copy of the store; a save of
// the bytes already there is not.
TEST(Store, SavesAreAnnouncedOnceWithGrowingRevisions) {
    TempDir tmp;
    const ConfigStore store(tmp.path());
    const ConfigStore copy = store;
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    store.on_saved([&](const ClientConfig& c, std::uint64_t r) { seen.emplace_back(c.token, r); });
    ClientConfig c = default_config();
    c.token = "a";
    ASSERT_TRUE(store.save(c));
    ASSERT_TRUE(copy.save(c));
    c.token = "b";
    ASSERT_TRUE(copy.save(c));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(store.revision(), 2u);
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
