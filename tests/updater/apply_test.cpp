/*
 * Runs whole update attempts against a scripted loopback HTTP server and checks the messages,
 * progress events, files and hand-over that result. A fixture builds an environment whose update
 * check is canned and whose download is the real client call, while stopping the engine, launching
 * the script and exiting are just recorded. Each attempt therefore goes from offer to folder
 * check, download, digest check and launch without running an installer or ending the test
 * process. The refusal tests look at both the error text and the recorder, to show how far the
 * attempt got. Separate tests cover the choice of the installer's file name and of the private
 * runtime folder, using planted folders and scoped environment variables.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <thread>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/stub_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/apply.hpp"
#include "updater/digest.hpp"
#include "updater/handover.hpp"

namespace tovra::updater {
namespace {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view data) {
    Sha256 s;
    s.update(data);
    return s.hex_digest().value();
}

// A platform that serves one installer in pieces of a chosen size, so separate pieces reach the
// client separately.
testing::StubServer::Handler installer(std::string body, std::size_t piece, int status = 200) {
    // The body is copied into the inner provider as well, because httplib calls the provider after
    // this handler has returned.
    return [body = std::move(body), piece, status](const httplib::Request&,
                                                   httplib::Response& res) {
        res.status = status;
        // A failing status sends a short text instead of the installer, so body and piece play no
        // part then.
        if (status != 200) return res.set_content("gone", "text/plain");
        res.set_chunked_content_provider(
            "application/octet-stream", [body, piece](std::size_t offset, httplib::DataSink& sink) {
                // The offset counts the bytes already sent. With 64 bytes in pieces of 16 the
                // provider writes at 0, 16, 32 and 48, and the call at 64 ends the stream. An
                // empty body ends it on the first call.
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                sink.write(body.data() + offset, std::min(piece, body.size() - offset));
                // Without the pause the kernel could merge several pieces into one read on the
                // client's side, and the progress events would vary from run to run.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return true;
            });
    };
}

std::vector<std::string> targets(const testing::StubServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.seen()) out.push_back(r.target);
    return out;
}

// What the environment's callbacks saw. Tests that make several attempts assign a fresh one in
// between, so that counts and events belong to the latest attempt.
struct Recorder {
    std::vector<OtaProgress> events;
    int stops = 0;
    int exits = 0;
    std::vector<fs::path> launched;
};

class ApplyUpdate : public ::testing::Test {
  protected:
    // The callbacks capture the fixture and write into rec_, so the environment must not outlive
    // the test. The base address reaches the download through load_config, as it would from a
    // user's configuration.
    UpdateEnvironment env_for(const std::string& base, UpdateCheckWire reply) {
        UpdateEnvironment env;
        env.load_config = [base] {
            ClientConfig c = default_config();
            c.api_base = base;
            return Result<ClientConfig>(c);
        };
        env.check = [reply](const ClientConfig&) { return Result<UpdateCheckWire>(reply); };
        // This is the real download, so the limits and HTTP errors under test come from the client
        // code and not from a fake.
        env.download = [](const ClientConfig& c, std::string_view path, const DownloadHandlers& h) {
            return download(c, path, h);
        };
        env.progress = [this](const OtaProgress& p) { rec_.events.push_back(p); };
        env.stop_engine = [this] { ++rec_.stops; };
        env.executable_path = [this] { return Result<fs::path>(tmp_.path() / "app" / "tovra"); };
        // The script is recorded but not run, and the default Status reports success, so the
        // attempt goes on to schedule the exit.
        env.launch = [this](const fs::path& script) {
            rec_.launched.push_back(script);
            return Status{};
        };
        env.schedule_exit = [this] { ++rec_.exits; };
        env.temp_dir = tmp_.path();
        // A fixed process id makes the script's file name predictable: the first test looks for
        // script_file_name(777).
        env.pid = 777;
        return env;
    }
    // A size of 0 stands for a release that announces no size, and an empty digest for one that
    // lacks it. The id 42 comes back in the download path the server sees.
    static UpdateCheckWire offer(std::string version, std::uint64_t size, std::string sha) {
        UpdateCheckWire w;
        w.update_available = true;
        w.current_version = "0.1.5";
        ReleaseWire r;
        r.id = 42;
        r.version = std::move(version);
        r.file_name = "tovra-setup.sh";
        r.file_size = size;
        r.sha256 = std::move(sha);
        w.latest = r;
        return w;
    }

    testing::TempDir tmp_;
    Recorder rec_;
};

TEST_F(ApplyUpdate, DownloadsVerifiesAndHandsOver) {
    const std::string body(64, 'x');
    testing::StubServer server(installer(body, 16));
    // The digest is offered in upper case while the attempt must still succeed, which pins that
    // the comparison ignores the case of the hex digits.
    std::string upper = sha256_hex(body);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The version holds a space and a slash. It must appear unchanged in the messages, yet it has
    // no effect on the saved file, which takes its name from the release's file name.
    auto message = apply_app_update(env_for(server.base(), offer("1.2 beta/3", 64, upper)));
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, "正在安装 1.2 beta/3，应用将退出并自动重启（日志 " +
                            (tmp_.path() / "tovra-ota" / "ota.log").string() + "）");
    EXPECT_EQ(targets(server), std::vector<std::string>{"/api/v1/updates/42/download"});

    std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t, std::string>> got;
    for (const auto& e : rec_.events) {
        EXPECT_EQ(e.total, 64u);
        got.emplace_back(e.stage, e.downloaded, e.percent, e.message);
    }
    using T = std::tuple<std::string, std::uint64_t, std::uint32_t, std::string>;
    // Four pieces arrive, but 16 and 48 bytes give no event of their own. At 64 of 64 bytes the
    // message says 100% while the percent field stays at 99, since 100 is first reported by the
    // verify stage.
    EXPECT_EQ(got,
              (std::vector<T>{
                  T{"download", 0, 0, "正在下载 1.2 beta/3…"}, T{"download", 32, 50, "下载中 50%"},
                  T{"download", 64, 99, "下载中 100%"}, T{"verify", 64, 100, "校验安装包…"},
                  T{"install", 64, 100, "准备安装，即将退出并自动重启…"}}));

    const fs::path folder = tmp_.path() / "tovra-ota";
    EXPECT_EQ(*platform::read_file(folder / "tovra-setup.sh"), body);
    ASSERT_EQ(rec_.launched.size(), 1u);
    EXPECT_EQ(rec_.launched[0], folder / script_file_name(777));
    auto script = platform::read_file(rec_.launched[0]);
    ASSERT_TRUE(script);
    // The script has to name the executable reported by executable_path.
    EXPECT_NE(script->find((tmp_.path() / "app" / "tovra").string()), std::string::npos);
    auto log = *platform::read_file(folder / "ota.log");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(log.rfind("[unix:", 0), 0u);
    EXPECT_NE(log.find("] parent scheduled OTA script=" + rec_.launched[0].string() + "\n"),
              std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(rec_.stops, 1);
    EXPECT_EQ(rec_.exits, 1);
}

// The file keeps the release's own name, so the hand-over can tell a package from a script;
// nothing from the platform can name a path elsewhere or a kind the hand-over cannot run.
TEST(InstallerFileName, TakesTheReleasesNameWhenItsKindIsKnown) {
    struct Case {
        const char* file_name;
        const char* expected;  // nullptr: refused
    };
    // Both kinds of slash end a folder part, so "C:\\evil\\tovra 2.deb" is cut to "tovra 2.deb"
    // and its space becomes an underscore. Only the last extension decides the kind, in either
    // case of letters: "tovra.deb.exe" is refused. So is a bare ".deb", which has no name before
    // the extension.
    const Case cases[] = {
        {"tovra_0.2.0_amd64.deb", "tovra_0.2.0_amd64.deb"},
        {"TOVRA-Setup.SH", "TOVRA-Setup.SH"},
        {"../../.bashrc/x.deb", "x.deb"},
        {"C:\\evil\\tovra 2.deb", "tovra_2.deb"},
        {"tovra-0.2.0", nullptr},
        {"tovra.deb.exe", nullptr},
        {".deb", nullptr},
        {"dir/", nullptr},
        {"", nullptr},  // on Linux a nameless release cannot be told apart
    };
    for (const auto& c : cases) {
        auto name = installer_file_name("0.2.0", c.file_name);
        if (c.expected) {
            ASSERT_TRUE(name) << c.file_name << ": " << name.error();
            EXPECT_EQ(*name, c.expected);
        } else {
            ASSERT_FALSE(name) << c.file_name << " -> " << *name;
            EXPECT_EQ(name.error().rfind("不支持的安装包类型: ", 0), 0u) << name.error();
        }
    }
}

TEST_F(ApplyUpdate, PackageIsSavedUnderItsOwnNameAndAnUnknownKindIsRefused) {
    testing::StubServer server(installer("!<arch>\n", 8));
    auto release = offer("0.2.0", 8, sha256_hex("!<arch>\n"));
    release.latest->file_name = "tovra_0.2.0_amd64.deb";
    ASSERT_TRUE(apply_app_update(env_for(server.base(), release)));
    const fs::path setup = tmp_.path() / "tovra-ota" / "tovra_0.2.0_amd64.deb";
    EXPECT_EQ(*platform::read_file(setup), "!<arch>\n");
    // at() throws when nothing was launched, which fails the test instead of reading past the end
    // of an empty vector.
    auto script = *platform::read_file(rec_.launched.at(0));
    EXPECT_NE(script.find("setup='" + setup.string() + "'\n"), std::string::npos);

    // Only the recorder starts afresh. The server keeps its list, so the single request counted
    // below is the one from the first attempt.
    rec_ = {};
    release.latest->file_name = "tovra.rpm";
    auto r = apply_app_update(env_for(server.base(), release));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "不支持的安装包类型: tovra.rpm");
    EXPECT_EQ(server.seen().size(), 1u) << "refused before downloading";
    EXPECT_TRUE(rec_.events.empty());
}

TEST_F(ApplyUpdate, UnknownSizeSendsOneDownloadEvent) {
    testing::StubServer server(installer(std::string(1000, 'y'), 100));
    // With no announced size there is nothing to divide by: the total is reported as 1, and the
    // ten pieces lead to a single "100%" event after the opening one.
    ASSERT_TRUE(apply_app_update(
        env_for(server.base(), offer("2.0", 0, sha256_hex(std::string(1000, 'y'))))));
    std::vector<std::string> messages;
    for (const auto& e : rec_.events) {
        EXPECT_EQ(e.total, 1u);
        messages.push_back(e.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"正在下载 2.0…", "下载中 100%", "校验安装包…",
                                                  "准备安装，即将退出并自动重启…"}));
    EXPECT_EQ(rec_.events.back().downloaded, 0u) << "install reports the announced size";
}

TEST_F(ApplyUpdate, DigestMismatchDeletesTheInstallerAndKeepsFrpcRunning) {
    testing::StubServer server(installer("payload", 7));
    // The digest is right except for a trailing space. That must count as a mismatch, and the
    // error must quote the announced text exactly, space included.
    std::string expected = sha256_hex("payload") + " ";
    auto r = apply_app_update(env_for(server.base(), offer("3.0", 7, expected)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "安装包校验失败\n期望 " + expected + "\n实际 " + sha256_hex("payload"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "tovra-ota" / "tovra-setup.sh"));
    // The engine is stopped only after the digest has matched, so a bad download does not
    // interrupt running tunnels.
    EXPECT_EQ(rec_.stops, 0);
    EXPECT_TRUE(rec_.launched.empty());
}

TEST_F(ApplyUpdate, RefusalsBeforeAnythingIsDownloaded) {
    testing::StubServer server(installer("z", 1));
    // No update and no message gives the built-in text, while the platform's own message takes its
    // place when there is one. The third reply claims an update but carries no release.
    UpdateCheckWire none;
    none.current_version = "0.1.5";
    UpdateCheckWire with_message = none;
    with_message.message = "当前已是最新";
    UpdateCheckWire no_release = none;
    no_release.update_available = true;
    struct Case {
        UpdateCheckWire reply;
        std::string error;
    };
    for (const Case& c : {Case{none, "已是最新版本"}, Case{with_message, "当前已是最新"},
                          Case{no_release, "服务端未返回版本包信息"},
                          Case{offer("4.0", 1, ""), "该版本缺少 SHA-256 校验值，已拒绝安装"}}) {
        auto r = apply_app_update(env_for(server.base(), c.reply));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Neither the server nor the recorder is reset between the cases, so these checks cover all
    // four refusals at once.
    EXPECT_TRUE(server.seen().empty());
    EXPECT_TRUE(rec_.events.empty());
    EXPECT_EQ(rec_.stops, 0);
}

// The update folder must be this user's alone; anything else is refused before a byte arrives
// and left as it was.
TEST_F(ApplyUpdate, UpdateFolderThatOthersCanReachIsRefused) {
    testing::StubServer server(installer("payload", 7));
    const fs::path folder = tmp_.path() / "tovra-ota";
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* label;
        std::function<void()> plant;
        const char* reason;
    };
    // The umask can take bits away from the mode given to mkdir, so chmod follows to make the
    // folder really open to everyone.
    std::vector<Case> cases = {
        {"open to everyone",
         [&] {
             ::mkdir(folder.c_str(), 0777);
             ::chmod(folder.c_str(), 0777);
         },
         "对其他用户开放"},
        {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, folder); },
         "不是文件夹"},
        {"a file", [&] { std::ofstream(folder) << "x"; }, "不是文件夹"},
    };
    // Giving a folder to another user takes root, so this case is left out of ordinary runs.
    if (::geteuid() == 0)
        cases.push_back({"another user's",
                         [&] {
                             ::mkdir(folder.c_str(), 0700);
                             (void)!::chown(folder.c_str(), 65534, 65534);
                         },
                         "属于其他用户"});
    for (const auto& c : cases) {
        // remove_all deletes a symbolic link itself and not what it points to, so the folder
        // behind the link survives for the check below.
        fs::remove_all(folder);
        c.plant();
        auto r = apply_app_update(env_for(server.base(), offer("3.0", 7, sha256_hex("payload"))));
        ASSERT_FALSE(r) << c.label;
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.label << ": " << r.error();
        // An installer written through the link would turn up here.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.label;
    }
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(rec_.stops, 0);
}

TEST_F(ApplyUpdate, LinkPlantedAtTheInstallerNameIsReplacedNotFollowed) {
    testing::StubServer server(installer("payload", 7));
    const fs::path folder = tmp_.path() / "tovra-ota";
    const fs::path victim = tmp_.path() / "victim";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the update runs.
    std::ofstream(victim) << "precious";
    // The folder itself must pass the ownership and mode check, or the attempt would be refused
    // before it reached the planted link.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const fs::path target = folder / "tovra-setup.sh";
    fs::create_symlink(victim, target);
    ASSERT_TRUE(apply_app_update(env_for(server.base(), offer("3.0", 7, sha256_hex("payload")))));
    EXPECT_EQ(*platform::read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(*platform::read_file(target), "payload");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// More bytes than the release announces, or than the cap when it announces none, stop the
// download there and leave no partial installer.
TEST_F(ApplyUpdate, DownloadStopsAtTheAnnouncedSizeOrTheCap) {
    const std::string body(5000, 'z');
    testing::StubServer server(installer(body, 1000));
    struct Case {
        std::uint64_t file_size;
        std::string error;
    };
    // The first 1000-byte piece already exceeds 64. Without an announced size, pieces of 1000 pass
    // the cap of 2048 with the third, at 3000.
    for (const Case& c : {Case{64, "下载内容超过安装包声明的大小（64 字节），已中止"},
                          Case{0, "安装包未声明大小，下载已超过上限（2048 字节），已中止"}}) {
        rec_ = {};
        auto env = env_for(server.base(), offer("6.0", c.file_size, sha256_hex(body)));
        env.unannounced_limit = 2048;
        auto r = apply_app_update(env);
        ASSERT_FALSE(r) << c.file_size;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(tmp_.path() / "tovra-ota" / "tovra-setup.sh"));
        EXPECT_FALSE(fs::exists(tmp_.path() / "tovra-ota" / "tovra-setup.sh.part"));
        for (const auto& e : rec_.events) {
            EXPECT_EQ(e.stage, "download");
            // Bytes beyond the limit must not show up in the progress either.
            EXPECT_LE(e.downloaded, c.file_size ? c.file_size : 2048u);
        }
        EXPECT_EQ(rec_.stops, 0);
    }
    // Exactly the announced size is fine.
    rec_ = {};
    ASSERT_TRUE(apply_app_update(env_for(server.base(), offer("6.0", 5000, sha256_hex(body)))));
}

TEST(PrivateRuntimeDir, UsesTheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
    testing::TempDir tmp;
    const fs::path runtime = tmp.path() / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // The fallback is looked for under TMPDIR, so pointing it here keeps the test out of the
    // machine's shared temporary folder.
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    {
        testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(*platform::private_runtime_dir(), runtime);
    }
    const fs::path fallback = tmp.path() / ("tovra-" + std::to_string(::geteuid()));
    ::chmod(runtime.c_str(), 0777);
    // The runtime folder now has mode 0777 and must be passed over just like an unset variable.
    // The second round finds the fallback that the first one left and must accept it again.
    for (std::optional<std::string> value :
         {std::optional<std::string>(runtime.string()), std::optional<std::string>(std::nullopt)}) {
        testing::ScopedEnv xdg("XDG_RUNTIME_DIR", value);
        auto dir = platform::private_runtime_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, fallback);
        struct stat st {};
        // lstat does not follow links, so the mode checked is that of the entry itself.
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

// Someone else got to the name in the shared temporary folder first: that folder is left alone
// and a private one under the user's own cache folder serves instead.
TEST(PrivateRuntimeDir, PlantedTempFolderFallsBackToTheUsersCache) {
    testing::TempDir tmp;
    const fs::path shared = tmp.path() / "shared";
    fs::create_directories(shared);
    // Neither this folder nor its parent exists yet, so the function has to create the whole path.
    const fs::path cache = tmp.path() / "home" / "cache";
    testing::ScopedEnv tmpdir("TMPDIR", shared.string());
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    testing::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
    const fs::path planted = shared / ("tovra-" + std::to_string(::geteuid()));
    struct Case {
        const char* label;
        std::function<void()> plant;
    };
    // Mode 0755 lets others read but not write, and that is already enough to turn the folder
    // down.
    std::vector<Case> cases = {
        {"open to others",
         [&] {
             ::mkdir(planted.c_str(), 0755);
             ::chmod(planted.c_str(), 0755);
         }},
        {"a link", [&] { fs::create_directory_symlink(tmp.path(), planted); }},
    };
    if (::geteuid() == 0)
        cases.push_back({"another user's", [&] {
                             ::mkdir(planted.c_str(), 0700);
                             (void)!::chown(planted.c_str(), 65534, 65534);
                         }});
    for (const auto& c : cases) {
        // Both places are cleared, so that each case plants its own obstacle and the cache folder
        // is made anew instead of being left over from the case before.
        fs::remove_all(planted);
        fs::remove_all(cache);
        c.plant();
        auto dir = platform::private_runtime_dir();
        ASSERT_TRUE(dir) << c.label << ": " << dir.error();
        EXPECT_EQ(*dir, cache / "com.molvek.tovra-run") << c.label;
        struct stat st {};
        ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.label;
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST_F(ApplyUpdate, FailedDownloadReportsTheStatus) {
    // The 404 makes the handler send "gone", and the error must carry the status, its reason
    // phrase and that body.
    testing::StubServer server(installer("", 1, 404));
    auto r = apply_app_update(env_for(server.base(), offer("5.0", 1, sha256_hex("q"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "下载安装包失败 HTTP 404 Not Found: gone");
    EXPECT_EQ(rec_.stops, 0);
}

}  // namespace
}  // namespace tovra::updater
