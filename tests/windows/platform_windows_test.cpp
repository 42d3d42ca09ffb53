// Windows counterparts of the POSIX-bound tests: data folder, files, code pages, SHA-256,
// processes and pipes, the output reader and the Run-key autostart.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "config/store.hpp"
#include "frpc/discovery.hpp"
#include "frpc/output_reader.hpp"
#include "platform/autostart.hpp"
#include "platform/charset.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "updater/digest.hpp"
#include "updater/handover_scripts.hpp"
#include "win_env.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WinEnv;

// Spelled as UTF-8 bytes so that the value does not depend on the encoding the compiler assumes
// for the source. The space in it matters too, for the quoting of the autostart entry.
const std::string kChineseFolder =
    "\xE6\x95\xB0\xE6\x8D\xAE \xE7\x94\xA8\xE6\x88\xB7";  // "数据 用户"

// An absolute override becomes the parent of the application's folder. A relative one falls back
// to the default place, which must still be absolute and end in the same folder name.
TEST(DataFolder, OverrideIsHonouredAndARelativeOneIgnored) {
    TempDir tmp;
    const fs::path root = tmp.path() / platform::path_from_utf8(kChineseFolder);
    {
        WinEnv env("TOVRA_DATA_HOME", platform::path_to_utf8(root));
        EXPECT_EQ(*resolve_data_dir(), root / "com.molvek.tovra");
    }
    {
        WinEnv env("TOVRA_DATA_HOME", "relative\\ignored");
        auto dir = resolve_data_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_TRUE(dir->is_absolute());
        EXPECT_EQ(dir->filename(), "com.molvek.tovra");
        // Roaming AppData, not the override.
        EXPECT_EQ(platform::path_to_utf8(*dir)->find("relative"), std::string::npos);
    }
}

// The test creates neither of the two folders above the file, so save_config has to make them.
TEST(DataFolder, ConfigRoundTripsInAChineseFolder) {
    TempDir tmp;
    const fs::path file = tmp.path() / platform::path_from_utf8(kChineseFolder) /
                          "com.molvek.tovra" / "client-config.json";
    ClientConfig c = default_config();
    // Relies on the default configuration having at least one proxy.
    c.proxies[0].remark = "\xE5\xA4\x87\xE6\xB3\xA8";  // "备注"
    ASSERT_TRUE(save_config(file, c));
    EXPECT_EQ(load_config(file), c);
    EXPECT_TRUE(fs::exists(file));
    // Nothing but the file and its last saved copy is left in the folder.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        left.insert(e.path().filename().string());
    // The copy is expected after a single save, and a temporary file left behind would fail the
    // comparison.
    EXPECT_EQ(left, (std::set<std::string>{"client-config.json", "client-config.json.bak"}));
}

TEST(Paths, Utf8ConversionRoundTripsAndRejectsLoneSurrogates) {
    const fs::path p = platform::path_from_utf8("C:\\" + kChineseFolder + "\\a.txt");
    EXPECT_EQ(p.native(), L"C:\\\u6570\u636E \u7528\u6237\\a.txt");
    EXPECT_EQ(platform::path_to_utf8(p), "C:\\" + kChineseFolder + "\\a.txt");
    // 0xD800 is the first half of a surrogate pair with no second half, which UTF-8 cannot
    // express. The strict conversion fails, and the lossy one puts U+FFFD, the bytes EF BF BD, in
    // its place.
    const fs::path broken(std::wstring(L"C:\\x") + wchar_t(0xD800));
    EXPECT_FALSE(platform::path_to_utf8(broken));
    EXPECT_EQ(platform::path_to_utf8_lossy(broken), "C:\\x\xEF\xBF\xBD");
}

TEST(Paths, ExecutableTempAndErrorTexts) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe) << exe.error();
    // Tied to the name of the test binary, so renaming that target means changing this line.
    EXPECT_EQ(exe->filename(), "tests_windows.exe");
    EXPECT_TRUE(fs::is_directory(platform::temp_dir()));
    auto missing = platform::read_file(platform::temp_dir() / "tovra-no-such-file");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), ::testing::EndsWith("(os error 2)"));
    // The text must be longer than its suffix, which shows that the system's message stands in
    // front of the number.
    EXPECT_GT(missing.error().size(), std::string(" (os error 2)").size());
}

TEST(Files, AtomicWriteReplacesTheContent) {
    TempDir tmp;
    const fs::path f = tmp.path() / "a.json";
    ASSERT_TRUE(platform::write_file_atomic(f, "first"));
    // The length is passed because the content has a zero byte in the middle: "se", the zero,
    // "cond" and the line break make 8 bytes. Without it the string would end after "se".
    ASSERT_TRUE(platform::write_file_atomic(f, std::string("se\0cond\n", 8)));
    EXPECT_EQ(*platform::read_file(f), std::string("se\0cond\n", 8));
    // Exactly one entry in the folder, so the atomic write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    // Into a folder that does not exist: the OS's own message.
    auto st = platform::write_file_atomic(tmp.path() / "missing" / "a.json", "x");
    ASSERT_FALSE(st);
    // Windows reports 3 for a missing folder and 2 for a missing file.
    EXPECT_THAT(st.error(), ::testing::HasSubstr("(os error 3)"));
}

TEST(CodePages, DecodeLikeIconv) {
    // The bytes are std::string with an explicit length where a zero byte occurs. In the UTF-16BE
    // row the fifth byte is half a unit and becomes U+FFFD. In the surrogate row 3D D8 00 DE reads
    // as D83D DE00, which is U+1F600 or F0 9F 98 80 in UTF-8. An unknown charset still keeps the
    // ASCII text and replaces the bad byte.
    struct Case {
        const char* charset;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"GBK", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},        // 中文
        {"gbk", "a\xD6\xD0\xFF", "a\xE4\xB8\xAD\xEF\xBF\xBD"},          // bad byte
        {"Big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},       // 中文
        {"Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
        {"UTF-16LE", std::string("\x2D\x4E\x87\x65", 4), "\xE4\xB8\xAD\xE6\x96\x87"},
        {"UTF-16BE", std::string("\x4E\x2D\x65\x87\x00", 5),
         "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBF\xBD"},
        {"UTF-16LE", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"no-such-charset", "ok\xFF", "ok\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::decode_lossy(c.bytes, c.charset), c.expected) << c.charset;
}

// Wine has no code page 54936.
TEST(NeedsRealWindows, CodePageGb18030) {
    // Checked first so that a system without the code page fails here and not with a puzzling
    // difference in the text. The four bytes below are the GB18030 form of U+0080, which is C2 80
    // in UTF-8.
    ASSERT_TRUE(::IsValidCodePage(54936));
    EXPECT_EQ(platform::decode_lossy("\x81\x30\x81\x30", "GB18030"), "\xC2\x80");
}

// For example, OEM code page 437 gives "cp437".
TEST(CodePages, ConsoleOutputIsReadInTheOemCodePage) {
    EXPECT_EQ(platform::console_output_charset(), "cp" + std::to_string(::GetOEMCP()));
}

// The well-known digest of "abc", fed in two parts to show that the state carries over from one
// update to the next.
TEST(Sha256, BCryptDigest) {
    updater::Sha256 sha;
    sha.update("ab");
    sha.update("c");
    EXPECT_EQ(*sha.hex_digest(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Asks Windows for the system folder, so the tests do not depend on PATH.
fs::path cmd_exe() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return fs::path(std::wstring(dir, n)) / L"cmd.exe";
}

// Reads until the pipe reports anything other than data, so the end of the stream and a read error
// both end the loop. It blocks for as long as the child keeps its end open.
std::string drain(platform::InputPipe& pipe) {
    std::string out;
    char buf[4096];
    while (true) {
        auto r = pipe.read(buf, sizeof buf);
        if (r.status != platform::InputPipe::ReadStatus::Data) break;
        out.append(buf, r.size);
    }
    return out;
}

// In the command, cmd echoes the space before 1>&2 as part of the text, hence "err " with a
// trailing space, while "echo out&" has none. Reading stdout to its end before stderr works
// because the output is tiny; a child that filled the stderr pipe meanwhile would block.
TEST(Process, PipesAndExitCode) {
    TempDir tmp;
    auto started = platform::start_process(
        {cmd_exe(), {"/c", "echo out& echo err 1>&2& exit /b 3"}, tmp.path()});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(drain(*started->stdout_pipe), "out\r\n");
    EXPECT_EQ(drain(*started->stderr_pipe), "err \r\n");
    EXPECT_EQ(*started->process.wait(), 3);
}

TEST(Process, KillEndsItAndAMissingProgramIsTheSystemsMessage) {
    // Needs the real program because the test wants a child that does not end by itself.
    auto frpc = testing::real_frpc();
    if (!frpc) TOVRA_MISSING_PREREQUISITE("no frpc.exe built (scripts/install-frp.sh --windows)");
    TempDir tmp;
    // A client that keeps retrying a closed port runs until it is killed.
    std::ofstream(tmp.path() / "frpc.toml")
        << "serverAddr = \"127.0.0.1\"\nserverPort = 9\nloginFailExit = false\n";
    auto started = platform::start_process(
        {*frpc, {"-c", platform::path_to_utf8(tmp.path() / "frpc.toml").value()}, tmp.path()});
    ASSERT_TRUE(started) << started.error();
    // The outer result says that the query worked, the empty inner value that the process is still
    // running.
    EXPECT_FALSE(*started->process.try_wait());
    ASSERT_TRUE(started->process.kill());
    // 1 is the exit code that kill() gives the process.
    EXPECT_EQ(*started->process.wait(), 1);
    EXPECT_TRUE(started->process.kill());  // already ended: not an error

    auto missing = platform::start_process({tmp.path() / "no-such.exe", {}, tmp.path()});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), ::testing::EndsWith("(os error 2)"));
}

// A program path relative to the caller's folder while the child starts in another folder.
TEST(Process, RelativeProgramIsFoundFromTheCallersFolder) {
    // The child's folder is empty, so a program path resolved from there would not be found.
    TempDir child;
    const fs::path system_dir = cmd_exe().parent_path();
    const fs::path saved = fs::current_path();
    // The current folder becomes the parent of the system folder, and the program is then named by
    // that folder's last part plus cmd.exe.
    fs::current_path(system_dir.parent_path());
    auto started = platform::start_process(
        {system_dir.filename() / "cmd.exe", {"/c", "exit /b 4"}, child.path()});
    // The current folder belongs to the whole process, so it is put back before the ASSERT below,
    // which would leave the test early on failure.
    fs::current_path(saved);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started->process.wait(), 4);
}

TEST(OutputReader, LinesThroughARealPipe) {
    TempDir tmp;
    // Binary mode keeps the line ends as written. The input holds an empty line, a line with
    // spaces around it, one that is not valid UTF-8 and a last line without an end. The reader
    // drops the empty and the invalid one, trims the spaces and still delivers the last.
    std::ofstream(tmp.path() / "out.txt", std::ios::binary) << "a\r\n\r\n  b  \n\xFF\xFE bad\nlast";
    auto started = platform::start_process({cmd_exe(), {"/c", "type out.txt"}, tmp.path()});
    ASSERT_TRUE(started) << started.error();
    std::vector<std::string> lines;
    read_output_lines(*started->stdout_pipe, [&](std::string l) { lines.push_back(std::move(l)); });
    (void)started->process.wait();
    EXPECT_THAT(lines, ::testing::ElementsAre("a", "b", "last"));
}

// Every test starts and ends without the entry, and the mutex is held from before the first
// removal until after the last.
class RunKey : public ::testing::Test {
  protected:
    // The tests share the user's one Run entry and run as processes side by side: each holds
    // the entry alone for its whole run.
    void SetUp() override {
        // The name makes it one mutex for all test processes in the same logon session.
        lock_ = ::CreateMutexW(nullptr, FALSE, L"Local\\tovra-tests-run-key");
        ASSERT_NE(lock_, nullptr);
        // Waits up to a minute. A mutex left by a process that died is reported as WAIT_ABANDONED,
        // which passes here; the next line then clears any entry that process left.
        ASSERT_NE(::WaitForSingleObject(lock_, 60000), WAIT_TIMEOUT);
        ASSERT_TRUE(platform::disable_autostart());
    }
    // gtest calls this even when SetUp fails, so the handle may still be null. The entry is
    // removed before the mutex is released, so the next holder does not find it.
    void TearDown() override {
        (void)platform::disable_autostart();
        if (lock_ != nullptr) {
            ::ReleaseMutex(lock_);
            ::CloseHandle(lock_);
        }
    }
    HANDLE lock_ = nullptr;
    // Reads the registry directly, to check what is really stored and not what the autostart
    // functions say. The size is in bytes, and RegGetValueW makes sure the string is terminated. A
    // value that is not a string or does not fit also gives the "<absent>" text, which cannot be
    // mistaken for a path.
    static std::wstring value() {
        wchar_t data[1024];
        DWORD size = sizeof data;
        if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           L"TOVRA", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return L"<absent>";
        return data;
    }
};

// The path has spaces in it, so the stored command must be quoted for Windows to take it as one
// program name. The option added later stands outside the quotes.
TEST_F(RunKey, EnableTwiceGivesOneQuotedEntryAndDisableRemovesIt) {
    const fs::path exe =
        platform::path_from_utf8("C:\\Program Files\\TOVRA " + kChineseFolder + "\\tovra.exe");
    EXPECT_FALSE(*platform::autostart_enabled());
    ASSERT_TRUE(platform::enable_autostart(exe));
    ASSERT_TRUE(platform::enable_autostart(exe));
    EXPECT_TRUE(*platform::autostart_enabled());
    EXPECT_EQ(value(), L"\"" + exe.native() + L"\"");
    ASSERT_TRUE(platform::disable_autostart());
    EXPECT_FALSE(*platform::autostart_enabled());
    EXPECT_EQ(value(), L"<absent>");
    EXPECT_TRUE(platform::disable_autostart());  // already gone: success
    EXPECT_FALSE(platform::enable_autostart("relative\\tovra.exe"));
    // The desktop app's entry tells a log-on launch by its option.
    ASSERT_TRUE(platform::enable_autostart(exe, "--logon"));
    EXPECT_EQ(value(), L"\"" + exe.native() + L"\" --logon");
    EXPECT_TRUE(*platform::autostart_enabled());
    ASSERT_TRUE(platform::disable_autostart());
}

// The switch-off lives under a separate key and leaves the Run entry in place, so
// autostart_enabled has to look at both.
TEST_F(RunKey, SwitchedOffInTaskManagerCountsAsOff) {
    ASSERT_TRUE(platform::enable_autostart("C:\\TOVRA\\tovra.exe"));
    // The first byte is 3 and the other eleven are zero.
    const BYTE disabled[12] = {3};
    ASSERT_EQ(::RegSetKeyValueW(
                  HKEY_CURRENT_USER,
                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
                  L"TOVRA", REG_BINARY, disabled, sizeof disabled),
              ERROR_SUCCESS);
    EXPECT_FALSE(*platform::autostart_enabled());
    // Registering again clears the switch-off.
    ASSERT_TRUE(platform::enable_autostart("C:\\TOVRA\\tovra.exe"));
    // Holds only if enabling also resets the separate switch-off value, since the Run entry was
    // there all along.
    EXPECT_TRUE(*platform::autostart_enabled());
}

// The NeedsRealWindows tests lean on what Wine lacks or only stubs; the cross build, whose tests
// run under Wine, does not register them.

// Wine has no symbolic links.
TEST(NeedsRealWindows, DiscoveryFollowsASymbolicLink) {
    TempDir tmp;
    std::error_code ec;
    // The link is made before its target exists, and the file it points to is written after that.
    fs::create_symlink(tmp.path() / "real.exe", tmp.path() / "link.exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    std::ofstream(tmp.path() / "real.exe") << "x";
    // The first candidate does not exist and is passed over. The answer is the path of the link
    // itself, not of the file behind it.
    EXPECT_EQ(*find_frpc_executable({tmp.path() / "missing.exe", tmp.path() / "link.exe"}),
              tmp.path() / "link.exe");
}

}  // namespace
}  // namespace tovra
