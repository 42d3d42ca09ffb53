#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/files.hpp"

extern char** environ;

namespace tovra::platform {

namespace fs = std::filesystem;

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// Call this straight after the failing call: a close or unlink in between may overwrite errno.
std::string last_os_error_text() { return os_error_text(errno); }

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; anything but
    // a regular file is refused before a byte is read from it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(last_os_error_text());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool is_dir = S_ISDIR(st.st_mode);
        ::close(fd);
        return fail(is_dir ? "是一个文件夹，不是文件" : "不是普通文件");
    }
    std::string out;
    char buf[65536];
    while (out.size() <= limit) {
        std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = last_os_error_text();
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

namespace {

// A temporary copy left by a writer that was killed between creating and renaming it: its
// process is gone, or it has lain there far longer than any write takes (the process id may have
// been reused since).
bool is_stale_temporary(const fs::path& file, std::string_view suffix) {
    // suffix is "<pid>-<random>"
    const std::size_t dash = suffix.find('-');
    // For "4242-17" the dash is at 4 and the digits before it give pid 4242; "-17" and "4242" are
    // rejected.
    if (dash == 0 || dash == std::string_view::npos) return false;
    long long pid = 0;
    for (char c : suffix.substr(0, dash)) {
        // The bound is tested before the multiplication, so pid ends at 1000000009 at most and the
        // cast to a 32-bit pid_t keeps its value.
        if (c < '0' || c > '9' || pid > 100000000) return false;
        pid = pid * 10 + (c - '0');
    }
    if (static_cast<pid_t>(pid) == ::getpid()) return false;  // perhaps another thread's
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    // Signal 0 only probes for existence. EPERM means the process exists under another user, so
    // that case falls through to the age test.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    return ::time(nullptr) - st.st_mtime > 600;
}

// Best effort: an unreadable folder just ends the loop, and the write that follows goes ahead.
void remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".tmp-";
    std::error_code ec;
    fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (is_stale_temporary(it->path(), std::string_view(name).substr(prefix.size())))
            ::unlink(it->path().c_str());
    }
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    remove_stale_temporaries(path);
    fs::path tmp = path;
    // The temporary sits beside the target because rename cannot cross file systems.
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000007ULL);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_os_error_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = last_os_error_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Sync before the rename, or a crash could leave the new name pointing at incomplete data.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::string err = last_os_error_text();
        ::unlink(tmp.c_str());
        return fail(err);
    }
    // Readers see either the old content or the new. The result carries the temporary's 0600 mode,
    // whatever mode the replaced file had.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string err = last_os_error_text();
        ::unlink(tmp.c_str());
        return fail(err);
    }
    return {};
}

struct FreshFile::Native {
    int fd = -1;
};

FreshFile::FreshFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FreshFile::FreshFile(FreshFile&&) noexcept = default;
FreshFile& FreshFile::operator=(FreshFile&&) noexcept = default;
// An error from this close is lost; call close() first where it matters.
FreshFile::~FreshFile() { (void)close(); }

// On failure part of the bytes may already be written, and the descriptor stays open.
Status FreshFile::write(std::string_view bytes) {
    if (!native_ || native_->fd < 0) return fail(os_error_text(EBADF));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(native_->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status FreshFile::close() {
    if (!native_ || native_->fd < 0) return {};
    const int fd = native_->fd;
    // Cleared before closing, so a second close() returns success and cannot hit a reused
    // descriptor number.
    native_->fd = -1;
    if (::close(fd) != 0) return fail(last_os_error_text());
    return {};
}

Result<FreshFile> create_fresh_file(const fs::path& path) {
    // Unlink removes a symbolic link itself, not its target. If the name reappears before the
    // open, O_EXCL makes that fail.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_os_error_text());
    return FreshFile(std::make_unique<FreshFile::Native>(FreshFile::Native{fd}));
}

Status open_with_default_handler(const std::string& target) {
    std::error_code ec;
    if (std::filesystem::is_directory(target, ec) && folder_opener_missing())
        return fail(kNoFolderOpener);
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener must not write into a host's stdout protocol stream.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(os_error_text(rc));
    // Reap it in the background so no zombie is left behind.
    std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

bool folder_opener_missing() {
    // The command line is fixed: nothing from outside reaches it.
    FILE* query = ::popen("xdg-mime query default inode/directory 2>/dev/null", "r");
    if (query == nullptr) return false;
    char buffer[256];
    std::string answer;
    while (std::fgets(buffer, sizeof buffer, query) != nullptr) answer += buffer;
    const int status = ::pclose(query);
    // xdg-mime itself missing or failing says nothing about a file manager.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return answer.find_first_not_of(" \t\r\n") == std::string::npos;
}

// POSIX streams make no text/binary distinction, so there is nothing to switch.
void use_binary_stdio() {}

}  // namespace tovra::platform
