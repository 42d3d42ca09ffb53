#include "frpc/discovery.hpp"

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"

namespace tovra {

namespace fs = std::filesystem;

CandidateBases default_candidate_bases() {
    CandidateBases bases;
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
        bases.exe_dir = exe->parent_path();
        bases.resource_dir = resource_dir_for(*bases.exe_dir);
    }
    if (build::kDevSourceDir[0] != '\0')
        bases.source_dir = platform::path_from_utf8(build::kDevSourceDir);
    return bases;
}

std::vector<fs::path> frpc_candidates(const CandidateBases& bases) {
    // The Windows names stay on every OS so the list (and the message naming it) is the same
    // everywhere; a POSIX build finds its own frpc as the second candidate.
    std::vector<fs::path> out;
    if (bases.exe_dir) {
        out.push_back(*bases.exe_dir / "frpc.exe");
        out.push_back(*bases.exe_dir / "frpc");
    }
    if (bases.resource_dir) {
        out.push_back(*bases.resource_dir / "frpc.exe");
        out.push_back(*bases.resource_dir / "frpc");
        out.push_back(*bases.resource_dir / "binaries" / "frpc.exe");
    }
    if (bases.source_dir) {
        // The pinned frp release that scripts/install-frp.sh builds into the tree: the real frpc
        // of this OS first, then the one built for Windows.
        out.push_back(*bases.source_dir / "build" / "frp" / "bin" / "frpc");
        out.push_back(*bases.source_dir / "build" / "frp" / "windows" / "frpc.exe");
        out.push_back(*bases.source_dir / "binaries" / "frpc-x86_64-pc-windows-msvc.exe");
        out.push_back(*bases.source_dir / "binaries" / "frpc.exe");
    }
    return out;
}

Result<fs::path> find_frpc_executable(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;  // an inaccessible candidate counts as missing
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    std::string message = "找不到 frpc 可执行文件。已尝试:";
    for (const auto& candidate : candidates) {
        message += '\n';
        message += path_text(candidate);
    }
    return fail(Cause::FrpcMissing, message);
}

Result<fs::path> find_frpc_executable() {
    return find_frpc_executable(frpc_candidates(default_candidate_bases()));
}

Result<fs::path> frpc_program(const ClientConfig& config,
                              const std::function<Result<fs::path>()>& find) {
    const std::string_view chosen = config.frpc_program ? text::trim(*config.frpc_program) : "";
    if (chosen.empty()) return find();
    fs::path program = platform::path_from_utf8(std::string(chosen));
    // A relative path would mean whatever folder the host happened to start in.
    if (!program.is_absolute())
        return fail(Cause::FrpcMissing, "所选的 frpc 程序须写完整路径: " + std::string(chosen));
    std::error_code ec;
    if (!fs::is_regular_file(program, ec))
        return fail(Cause::FrpcMissing, "找不到所选的 frpc 程序: " + std::string(chosen));
    return program;
}

Result<std::string> prepare_config_path(const fs::path& toml_path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(toml_path, ec);
    if (ec) resolved = toml_path;
    auto text_form = platform::path_to_utf8(resolved);
    if (!text_form) return fail("配置路径包含非法字符");
    return *text_form;
}

std::string path_text(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

}  // namespace tovra
