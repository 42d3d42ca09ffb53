#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/windows/wide.hpp"

namespace tovra::platform {

namespace fs = std::filesystem;

namespace {

// Holds one Win32 handle for a scope. INVALID_HANDLE_VALUE stands for both a failed open and a
// closed handle, so an early close, made to learn its result, leaves the destructor nothing to do.
class FileHandle {
  public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    bool close() {
        if (!ok()) return true;
        const bool closed = ::CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return closed;
    }

  private:
    HANDLE h_;
};

}  // namespace

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                               reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (n != 0 && buffer != nullptr) {
        std::wstring text(buffer, n);
        // Trims the ending so the code can follow on one line: "Access is denied." plus a line
        // break, with code 5, becomes "Access is denied (os error 5)".
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                                 text.back() == L' ' || text.back() == L'.'))
            text.pop_back();
        message = win::narrow(text);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    if (message.empty()) message = "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

// Returns at most limit + 1 bytes, so a result longer than limit tells the caller the file was too
// big without reading the rest. With limit 10 and a 50-byte file, a read of 11 bytes ends the
// loop.
Result<std::string> read_file(const fs::path& path, std::size_t limit) {
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return fail(last_os_error_text());
    std::string out;
    char buf[65536];
    while (out.size() <= limit) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, limit + 1 - out.size()));
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf, want, &n, nullptr)) return fail(last_os_error_text());
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

Status create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return {};
    if (ec.category() == std::system_category()) return fail(os_error_text(ec.value()));
    return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// Replaces the target only once the new bytes are complete, so an earlier failure leaves the old
// file untouched. The temporary file sits in the same directory: MoveFileExW without its copy flag
// cannot cross volumes.
Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = path;
    tmp += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(rng() % 1000000007ULL);
    FileHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return fail(last_os_error_text());
    // The handle was opened without sharing, so it must be closed before DeleteFileW can remove
    // the file.
    auto give_up = [&]() -> Status {
        std::string err = last_os_error_text();
        file.close();
        ::DeleteFileW(tmp.c_str());
        return fail(err);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit length, so each call gets at most 1 GiB.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr))
            return give_up();
        done += written;
    }
    // Flushing before the rename keeps a crash from leaving the target's name on data that never
    // reached the disk.
    if (!::FlushFileBuffers(file.get())) return give_up();
    if (!file.close()) return give_up();
    if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        std::string err = last_os_error_text();
        ::DeleteFileW(tmp.c_str());
        return fail(err);
    }
    return {};
}

struct FreshFile::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

FreshFile::FreshFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FreshFile::FreshFile(FreshFile&&) noexcept = default;
FreshFile& FreshFile::operator=(FreshFile&&) noexcept = default;
FreshFile::~FreshFile() { (void)close(); }

// Continues where the previous call stopped. A failure part-way leaves the bytes already written
// in the file, and a closed or moved-from object gives the invalid handle error.
Status FreshFile::write(std::string_view bytes) {
    if (!native_ || native_->handle == INVALID_HANDLE_VALUE)
        return fail(os_error_text(ERROR_INVALID_HANDLE));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(native_->handle, bytes.data() + done, chunk, &written, nullptr))
            return fail(last_os_error_text());
        done += written;
    }
    return {};
}

Status FreshFile::close() {
    if (!native_ || native_->handle == INVALID_HANDLE_VALUE) return {};
    HANDLE h = native_->handle;
    // Cleared before closing, so a repeated close or the destructor does not close the handle
    // twice, even after a failure. The destructor drops the result; call close directly to see it.
    native_->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return fail(last_os_error_text());
    return {};
}

Result<FreshFile> create_fresh_file(const fs::path& path) {
    // DeleteFileW removes a symbolic link itself, never its target.
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return fail(last_os_error_text());
    // CREATE_NEW fails if the name has come back since the delete, so the file written is one made
    // here.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    return FreshFile(std::make_unique<FreshFile::Native>(FreshFile::Native{h}));
}

Status open_with_default_handler(const std::string& target) {
    const std::wstring wide = win::widen(target);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialogs: the caller shows the message itself.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    // info keeps only a pointer, so wide has to live until ShellExecuteExW returns.
    info.lpFile = wide.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return fail(last_os_error_text());
    return {};
}

// Explorer opens folders on every Windows desktop.
bool folder_opener_missing() { return false; }

void use_binary_stdio() {
    // Text mode would turn each line feed into CR LF and stop reading at a Ctrl-Z byte.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace tovra::platform
