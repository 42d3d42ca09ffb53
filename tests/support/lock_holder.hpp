#pragma once
// Another process holding a data folder's lock, as a second TOVRA host would.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace tovra::testing {

class ForeignLockHolder {
  public:
    explicit ForeignLockHolder(const std::filesystem::path& lock_file) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Only system calls between fork and _exit: the parent has threads.
            int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            if (ok == '1')
                for (;;) ::pause();
            ::_exit(1);
        }
        ::close(ready[1]);
        char ok = '0';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        if (ok != '1') {
            end();
            throw std::runtime_error("the holder could not take the lock");
        }
    }
    ~ForeignLockHolder() { end(); }
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

    // Kills the holder the hard way: the OS, not the holder, must release the lock.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace tovra::testing
