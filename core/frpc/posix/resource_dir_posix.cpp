#include "frpc/discovery.hpp"

namespace tovra {

// An installed POSIX program keeps its packaged files in <prefix>/share/tovra beside <prefix>/bin.
std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& exe_dir) {
    return (exe_dir / ".." / "share" / "tovra").lexically_normal();
}

}  // namespace tovra
