#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/data_lock.hpp"
#include "platform/files.hpp"

namespace tovra::platform {

namespace {

class FlockHold final : public DataDirLock {
  public:
    explicit FlockHold(int fd) : fd_(fd) {}
    ~FlockHold() override { ::close(fd_); }  // closing the descriptor drops the lock
    FlockHold(const FlockHold&) = delete;
    FlockHold& operator=(const FlockHold&) = delete;

  private:
    int fd_;
};

}  // namespace

RawLockAttempt try_lock_file(const std::filesystem::path& file) {
    RawLockAttempt out;
    // flock belongs to this open file: a child started later does not inherit it (close-on-exec),
    // it ends with the process, and a link planted in place of the file is not followed.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        out.error = last_os_error_text();
        return out;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            out.held_elsewhere = true;
        else
            out.error = last_os_error_text();
        ::close(fd);
        return out;
    }
    out.lock = std::make_unique<FlockHold>(fd);
    return out;
}

}  // namespace tovra::platform
