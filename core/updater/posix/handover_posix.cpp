#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "updater/handover.hpp"

namespace tovra::updater {

std::vector<std::string_view> installer_extensions() { return {".deb", ".sh"}; }

// Without a name there is no telling a package from a script.
std::string default_installer_name(std::string_view) { return {}; }

std::string log_path_for_message(const std::filesystem::path& log) {
    return platform::path_to_utf8_lossy(log);
}

std::string script_file_name(std::uint32_t pid) {
    return "tovra-ota-" + std::to_string(pid) + ".sh";
}

std::string render_handover_script(const HandoverValues& values) {
    return render_posix_script(values);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

Status launch_handover_script(const std::filesystem::path& script) {
    auto text = platform::path_to_utf8(script);
    if (!text) return fail("更新脚本路径包含无效字符");

    // A pipe reports an exec failure of the grandchild back to us.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail("启动更新脚本失败: " + platform::last_os_error_text());

    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail("启动更新脚本失败: " + platform::os_error_text(err));
    }
    if (child == 0) {
        // First child: a new session, then fork again so the script is re-parented to init and
        // never becomes a zombie of ours or dies with our process group.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // Inherit no other descriptor (sockets, pipes, the app's lock).
        struct rlimit lim {};
        int max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                         ? static_cast<int>(lim.rlim_cur)
                         : 65536;
        for (int fd = 3; fd < max_fd; ++fd)
            if (fd != report[1]) ::close(fd);
        const char* argv[] = {"/bin/sh", text->c_str(), nullptr};
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err))
        return fail("启动更新脚本失败: " + platform::os_error_text(err));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("启动更新脚本失败: fork failed");
    return {};
}

}  // namespace tovra::updater
