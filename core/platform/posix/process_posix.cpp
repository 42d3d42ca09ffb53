#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tovra::platform {

struct InputPipe::Native {
    int fd = -1;
};

struct Process::Native {
    pid_t pid = -1;
    bool reaped = false;
    int exit_code = 0;
};

namespace {

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return wait_status;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends close-on-exec, so a process started at the same moment by another thread never
// inherits them (an inherited write end would keep our reader from ever seeing end of stream).
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the process. Commands and tests
// start frpc from threads that may end long before the app does, so every fork happens on this
// one thread, which lives until the process exits. It is deliberately never destroyed: a static
// destructor would race with the thread still waiting on it at exit.
class Spawner {
  public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never freed, see above
        return *spawner;
    }

    template <class F>
    auto run(F&& job) -> decltype(job()) {
        // Shared so the task outlives this call even while the spawner is still returning
        // from it after the result became ready.
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::forward<F>(job));
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return result.get();
    }

  private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

[[noreturn]] void child_fail(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(pid_t parent, int in_r, int out_w, int err_w, int report_w,
                             const char* cwd, const char* program, char* const* argv,
                             char* const* envp, int max_fd) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_w, errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);

    // Handlers are reset by exec but ignored signals and the mask are inherited; frpc should
    // start with the defaults whatever the host did to them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    if (::dup2(in_r, STDIN_FILENO) < 0 || ::dup2(out_w, STDOUT_FILENO) < 0 ||
        ::dup2(err_w, STDERR_FILENO) < 0)
        child_fail(report_w, errno);
    if (::chdir(cwd) != 0) child_fail(report_w, errno);

    // Nothing else of the host (sockets, files, other children's pipes) may reach frpc. Marking
    // instead of closing keeps the report pipe usable until exec closes it.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (int fd = 3; fd < max_fd; ++fd)
            if (fd != report_w) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(program, argv, envp);
    child_fail(report_w, errno);
}

Result<StartedProcess> spawn(const ProcessSpec& launch) {
    // Everything the child needs is prepared before fork. A relative program is named from the
    // caller's folder, not from the one the child changes into before exec.
    std::filesystem::path resolved = launch.program;
    if (!resolved.empty() && resolved.is_relative()) {
        std::error_code no_cwd;
        resolved = std::filesystem::absolute(launch.program, no_cwd);
        if (no_cwd) return fail(os_error_text(no_cwd.value()));
    }
    std::string program = resolved.string();
    std::string cwd = launch.working_dir.empty() ? std::string(".") : launch.working_dir.string();
    std::vector<std::string> arg_storage;
    arg_storage.push_back(program);
    arg_storage.insert(arg_storage.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(launch.env.begin(), launch.env.end(),
                                          [&](const auto& kv) { return kv.first == name; });
        if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : launch.env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    struct rlimit lim = {};
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, INT_MAX));

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {out, err, report}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (!make_pipe(out) || !make_pipe(err) || !make_pipe(report)) {
        std::string message = last_os_error_text();
        close_all();
        return fail(message);
    }

    // frpc reads nothing; the host's own input (tovra-cli's command pipe) is none of its business.
    int no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (no_input < 0) {
        std::string message = last_os_error_text();
        close_all();
        return fail(message);
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::string message = last_os_error_text();
        close_fd(no_input);
        close_all();
        return fail(message);
    }
    if (pid == 0)
        exec_child(parent, no_input, out[1], err[1], report[1], cwd.c_str(), program.c_str(),
                   argv.data(), envp.data(), max_fd);
    close_fd(no_input);

    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(report[1]);
    // exec closes the report pipe; anything read from it is the child's errno before exec.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_all();
        return fail(os_error_text(child_errno));
    }

    auto native = std::make_unique<Process::Native>();
    native->pid = pid;
    StartedProcess started{Process(std::move(native)), std::nullopt, std::nullopt};
    started.stdout_pipe.emplace(std::make_unique<InputPipe::Native>(InputPipe::Native{out[0]}));
    started.stderr_pipe.emplace(std::make_unique<InputPipe::Native>(InputPipe::Native{err[0]}));
    return started;
}

}  // namespace

InputPipe::InputPipe(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InputPipe::InputPipe(InputPipe&&) noexcept = default;
InputPipe& InputPipe::operator=(InputPipe&&) noexcept = default;
InputPipe::~InputPipe() { close(); }

void InputPipe::close() {
    if (native_) close_fd(native_->fd);
}

InputPipe::ReadResult InputPipe::read(char* buffer, std::size_t capacity) {
    if (!native_ || native_->fd < 0) return {ReadStatus::EndOfStream, 0, {}};
    ssize_t n = ::read(native_->fd, buffer, capacity);
    if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {ReadStatus::EndOfStream, 0, {}};
    if (errno == EINTR) return {ReadStatus::Interrupted, 0, {}};
    if (errno == EPIPE) return {ReadStatus::EndOfStream, 0, {}};
    return {ReadStatus::Failed, 0, last_os_error_text()};
}

Process::Process(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
// A POSIX process has no handle to close; an unreaped child is left for its owner to wait on.
Process::~Process() = default;

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(native_->pid); }

Status Process::kill() {
    if (native_->reaped) return {};
    // Until we reap it the id stays ours (a zombie keeps it), so this never hits a stranger.
    if (::kill(native_->pid, SIGKILL) != 0 && errno != ESRCH) return fail(last_os_error_text());
    return {};
}

Result<std::optional<int>> Process::try_wait() {
    if (native_->reaped) return std::optional<int>(native_->exit_code);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(native_->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(last_os_error_text());
    if (r == 0) return std::optional<int>();
    native_->reaped = true;
    native_->exit_code = exit_code_of(status);
    return std::optional<int>(native_->exit_code);
}

Result<int> Process::wait() {
    if (native_->reaped) return native_->exit_code;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(native_->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(last_os_error_text());
    native_->reaped = true;
    native_->exit_code = exit_code_of(status);
    return native_->exit_code;
}

Result<StartedProcess> start_process(const ProcessSpec& launch) {
    return Spawner::instance().run([&launch] { return spawn(launch); });
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    // EPERM: it lives, as another user's.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace tovra::platform
