#pragma once
// Where frpc, its working directory and its configuration file are. Nothing is cached: every
// start and every command looks again, so a frpc dropped in while the app runs is found.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

// The three folders frpc may live in; a folder that cannot be determined is left empty.
struct CandidateBases {
    std::optional<std::filesystem::path> exe_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> source_dir;
};

// The packaged-files folder that belongs to an executable in exe_dir (per OS).
std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& exe_dir);

// The bases of this running program: its own folder, its resource folder and, in a development
// build, the source tree it was built from (where the real frpc is built into build/frp/).
CandidateBases default_candidate_bases();

// The places frpc is looked for, in order of preference: beside the program, in its resource
// folder, then in a development build's source tree. A user's own frpc placed beside the program
// therefore wins over every other.
std::vector<std::filesystem::path> frpc_candidates(const CandidateBases& bases);

// The first candidate that is a regular file (links followed), or "找不到 frpc 可执行文件。已尝试:"
// with every candidate on its own line.
Result<std::filesystem::path> find_frpc_executable(
    const std::vector<std::filesystem::path>& candidates);
Result<std::filesystem::path> find_frpc_executable();

// The frpc a start runs: the program the configuration names (trimmed; an absolute path to a
// regular file, else a message naming it), or when it names none, what `find` finds.
Result<std::filesystem::path> frpc_program(
    const ClientConfig& config, const std::function<Result<std::filesystem::path>()>& find);

// The text passed to frpc after -c: the canonical path when it can be resolved, the given one
// otherwise; "配置路径包含非法字符" when it is not valid Unicode.
Result<std::string> prepare_config_path(const std::filesystem::path& toml_path);

// A path as display text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tovra
