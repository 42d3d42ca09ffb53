#pragma once
// Test helpers: a private temporary folder, and environment variables set for one scope.
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace tovra::testing {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("tovra-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

#ifdef _WIN32
// Windows keeps the environment in UTF-16: values go through the wide functions, so UTF-8 text
// (a Chinese folder name) arrives intact. An empty value removes the variable.
inline std::wstring env_wide(const std::string& utf8) {
    std::wstring out(utf8.size(), L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                        out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}
inline std::optional<std::string> get_env(const char* name) {
    const wchar_t* value = ::_wgetenv(env_wide(name).c_str());
    if (value == nullptr) return std::nullopt;
    const std::wstring w(value);
    std::string out(w.size() * 3, '\0');
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                                        out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}
inline void set_env(const char* name, const std::optional<std::string>& value) {
    ::_wputenv_s(env_wide(name).c_str(), value ? env_wide(*value).c_str() : L"");
}
#else
inline std::optional<std::string> get_env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}
inline void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
#endif

// Sets or (nullopt) removes a variable of this process's environment for one scope; children
// inherit it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value)
        : name_(name), old_(get_env(name)) {
        set_env(name, value);
    }
    ~ScopedEnv() { set_env(name_.c_str(), old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tovra::testing
