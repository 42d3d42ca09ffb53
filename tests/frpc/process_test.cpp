#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "frpc/helpers.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

using platform::InputPipe;
using platform::start_process;

std::string read_all(std::optional<InputPipe>& pipe) {
    std::string out;
    char buf[4096];
    while (true) {
        auto r = pipe->read(buf, sizeof buf);
        if (r.status == InputPipe::ReadStatus::Interrupted) continue;
        if (r.status != InputPipe::ReadStatus::Data) break;
        out.append(buf, r.size);
    }
    return out;
}

platform::StartedProcess sh(const std::string& script, const std::filesystem::path& cwd = "/") {
    auto started = start_process({"/bin/sh", {"-c", script, "sh", "a b", "c"}, cwd});
    EXPECT_TRUE(started.ok()) << started.error();
    return std::move(*started);
}

TEST(Process, ExitCodesIncludingDeathBySignal) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 137}, {"kill -15 $$", 143}};
    for (const auto& c : cases) {
        auto p = sh(c.script);
        auto code = p.process.wait();
        ASSERT_TRUE(code.ok()) << code.error();
        EXPECT_EQ(*code, c.code) << c.script;
    }
}

TEST(Process, TryWaitDoesNotBlockAndKillEndsTheProcess) {
    auto p = sh("sleep 30");
    auto running = p.process.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(p.process.kill().ok());
    EXPECT_EQ(*p.process.wait(), 128 + 9);
    // Already ended and reaped: neither a second kill nor a query is an error.
    EXPECT_TRUE(p.process.kill().ok());
    EXPECT_EQ(p.process.try_wait()->value_or(-1), 137);
}

TEST(Process, ArgumentsWorkingDirectoryAndBothPipes) {
    testing::TempDir dir;
    auto p = sh("pwd; printf '<%s>' \"$@\"; echo oops >&2", dir.path());
    std::string out = read_all(p.stdout_pipe);
    EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\n<a b><c>");
    EXPECT_EQ(read_all(p.stderr_pipe), "oops\n");
    EXPECT_EQ(*p.process.wait(), 0);
}

TEST(Process, StandardInputIsTheNullDeviceNotTheHosts) {
    // The host's input is a pipe with a line waiting, as tovra-cli's command stream would be.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "secret\n", 7), 7);
    int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    auto p = sh("readlink /proc/$$/fd/0; cat");
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(read_all(p.stdout_pipe), "/dev/null\n");
    EXPECT_EQ(*p.process.wait(), 0);
}

TEST(Process, HostDescriptorsDoNotLeakIntoTheChild) {
    // Opened without close-on-exec, as a careless library might.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    // ls looks at its own descriptors: the shell's pipelines and redirections would add their
    // own to the shell's. 3 is the directory ls opened to read the list.
    auto p = sh("exec ls /proc/self/fd");
    EXPECT_EQ(read_all(p.stdout_pipe), "0\n1\n2\n3\n");
    (void)p.process.wait();
    ::close(leaky);
}

TEST(Process, StartFailuresCarryTheSystemMessage) {
    testing::TempDir dir;
    auto not_executable = testing::write_script(dir.path() / "frpc", "exit 0", false);
    auto r1 = start_process({not_executable, {}, dir.path()});
    ASSERT_FALSE(r1.ok());
    EXPECT_NE(r1.error().find("Permission denied"), std::string::npos) << r1.error();

    auto r2 = start_process({"/bin/sh", {"-c", "exit 0"}, dir.path() / "missing"});
    ASSERT_FALSE(r2.ok());
    EXPECT_NE(r2.error().find("No such file"), std::string::npos) << r2.error();
    EXPECT_TRUE(testing::live_children().empty());
}

// A caller hands over a program path relative to its own folder (as a script run from the
// repository does) while the child starts in another folder.
TEST(Process, RelativeProgramIsFoundFromTheCallersFolderNotTheChilds) {
    testing::TempDir caller;
    testing::TempDir child;
    for (const auto* dir : {&caller, &child}) {
        std::filesystem::create_directories(dir->path() / "bin");
        testing::write_script(dir->path() / "bin" / "tool",
                              dir == &caller ? "echo caller" : "echo child");
    }
    testing::write_script(child.path() / "only-here", "echo child");
    struct InFolder {
        std::filesystem::path saved = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
        ~InFolder() { std::filesystem::current_path(saved); }
    } in_caller(caller.path());

    struct Case {
        const char* program;
        const char* out;  // nullptr: the start fails
    } cases[] = {
        {"bin/tool", "caller\n"}, {"./bin/../bin/tool", "caller\n"}, {"only-here", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto started = start_process({c.program, {}, child.path()});
        if (c.out == nullptr) {
            ASSERT_FALSE(started.ok());
            EXPECT_NE(started.error().find("No such file"), std::string::npos) << started.error();
            continue;
        }
        ASSERT_TRUE(started.ok()) << started.error();
        EXPECT_EQ(read_all(started->stdout_pipe), c.out);
        EXPECT_EQ(*started->process.wait(), 0);
    }
}

// The death signal follows the thread that forked; a child started from a thread that has since
// ended must keep running.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
    std::optional<platform::StartedProcess> started;
    std::thread([&] { started.emplace(sh("sleep 30")); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto state = started->process.try_wait();
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->has_value()) << "child died with its starting thread";
    (void)started->process.kill();
    (void)started->process.wait();
}

}  // namespace
}  // namespace tovra
