#pragma once
// Test helpers for the Windows suite.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tovra::testing {

using WinEnv = ScopedEnv;

// The real frpc.exe of the pinned frp release, when the build found one.
inline std::optional<std::filesystem::path> real_frpc() {
    const char* p = std::getenv("TOVRA_FRPC_EXE");
    if (p == nullptr || p[0] == '\0') return std::nullopt;
    return std::filesystem::path(p);
}

}  // namespace tovra::testing
