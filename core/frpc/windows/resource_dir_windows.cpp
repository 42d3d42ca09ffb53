#include "frpc/discovery.hpp"

namespace tovra {

// The installer puts the packaged files beside the executable.
std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& exe_dir) {
    return exe_dir;
}

}  // namespace tovra
