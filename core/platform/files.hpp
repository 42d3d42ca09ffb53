#pragma once
// File operations whose failures carry the operating system's own message.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tovra::platform {

// The OS message for an error number (errno on POSIX, GetLastError on Windows).
std::string os_error_text(int code);
std::string last_os_error_text();

// Reads the whole file, but never more than `limit` + 1 bytes: a caller that accepts files up to
// `limit` sees that one is larger without holding all of it (or reading a device for ever).
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = std::string::npos - 1);

// Creates the folder and its missing ancestors.
Status create_directories(const std::filesystem::path& dir);

// Replaces the file's content atomically: a temporary file in the same folder is written,
// flushed and renamed over the target, so a crash never leaves a half-written file. On POSIX the
// file is readable by its owner only, since these files hold tokens. Temporary copies of the same
// file left behind by a writer that was killed mid-write are removed first.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A file being written that this process created itself. Closed (without error report) on
// destruction.
class FreshFile {
  public:
    struct Native;
    explicit FreshFile(std::unique_ptr<Native> native);
    FreshFile(FreshFile&&) noexcept;
    FreshFile& operator=(FreshFile&&) noexcept;
    ~FreshFile();

    // Writes all bytes; the error is the OS message.
    Status write(std::string_view bytes);
    Status close();

  private:
    std::unique_ptr<Native> native_;
};

// Creates the file anew for writing: whatever has the name already (a file, or a link planted in
// its place) is removed first, never followed or written through, and a file that appears in
// between makes the call fail. Owner-only on POSIX. The error is the OS message.
Result<FreshFile> create_fresh_file(const std::filesystem::path& path);

// Hands a folder, file or URL to the desktop's default handler without waiting for it. A folder
// where folder_opener_missing() holds fails with kNoFolderOpener instead of doing nothing visible.
Status open_with_default_handler(const std::string& target);

inline constexpr const char* kNoFolderOpener = "这台电脑上没有可以打开文件夹的程序（文件管理器）。";

// True when the desktop is known to have no program that opens folders (no file manager), so
// handing it one would do nothing visible. False when there is one or it cannot be told.
bool folder_opener_missing();

// Standard input and output carry bytes unchanged: no CR added before a line feed, no Ctrl-Z end
// of input (Windows); nothing to do on POSIX.
void use_binary_stdio();

}  // namespace tovra::platform
