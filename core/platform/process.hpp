#pragma once
// Child processes with piped output, behind one neutral header; each OS has its own backend.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tovra::platform {

// The read end of a child's output pipe. Owned by exactly one reader; closed on destruction.
class InputPipe {
  public:
    struct Native;
    explicit InputPipe(std::unique_ptr<Native> native);
    InputPipe(InputPipe&&) noexcept;
    InputPipe& operator=(InputPipe&&) noexcept;
    ~InputPipe();

    enum class ReadStatus { Data, EndOfStream, Interrupted, Failed };
    struct ReadResult {
        ReadStatus status = ReadStatus::EndOfStream;
        std::size_t size = 0;  // bytes placed in the buffer when status is Data
        std::string error;     // the OS message when status is Failed
    };
    // Blocks until some bytes arrive, the writer side is gone, or the read fails. A broken pipe
    // after the writer ended counts as the end of the stream.
    ReadResult read(char* buffer, std::size_t capacity);
    void close();

  private:
    std::unique_ptr<Native> native_;
};

// A started child process. Dropping the object closes its handles but neither kills the process
// nor waits for it; the owner does both explicitly.
class Process {
  public:
    struct Native;
    explicit Process(std::unique_ptr<Native> native);
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    std::uint32_t pid() const;

    // Ends the process at once, giving it no chance to clean up (exit code 1 on Windows, SIGKILL
    // on POSIX). A process that has already ended is not an error.
    Status kill();

    // Without blocking: nullopt while running, the exit code once it has ended, or the OS message
    // when the query itself fails. A POSIX process ended by signal n reports 128 + n.
    Result<std::optional<int>> try_wait();

    // Blocks until the process has ended and returns its exit code (as try_wait reports it).
    Result<int> wait();

  private:
    std::unique_ptr<Native> native_;
};

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program itself
    std::filesystem::path working_dir;
    // Set in the child's environment on top of this process's own, replacing a variable of the
    // same name. Only the child sees them: nothing is written to a file or to this process.
    std::vector<std::pair<std::string, std::string>> env;
};

struct StartedProcess {
    Process process;
    std::optional<InputPipe> stdout_pipe;
    std::optional<InputPipe> stderr_pipe;
};

// Starts the program with standard output and standard error each on a new pipe and standard
// input on the null device (the child never reads the host's input). No other descriptor or handle
// of this process leaks into the child, and the child is tied to this process's lifetime: if this
// process dies, even by SIGKILL, the child is killed too. The error is the OS message (also for a
// program that cannot be executed).
Result<StartedProcess> start_process(const ProcessSpec& launch);

// This process's id, and whether a process of this id lives (a stale record names a dead one).
std::uint32_t current_process_id();
bool process_alive(std::uint32_t pid);

}  // namespace tovra::platform
