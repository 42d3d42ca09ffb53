#include "frpc/discovery.hpp"

namespace tovra {

// An installed POSIX program keeps its own helper programs (frpc) in <prefix>/lib/tovra beside
// <prefix>/bin: programs belong under lib, not under the architecture-independent share.
std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& exe_dir) {
    return (exe_dir / ".." / "lib" / "tovra").lexically_normal();
}

}  // namespace tovra
