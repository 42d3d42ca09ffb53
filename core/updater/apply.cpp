#include "updater/apply.hpp"

#include <chrono>
#include <fstream>
#include <optional>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "updater/digest.hpp"
#include "updater/handover.hpp"

namespace tovra::updater {

namespace fs = std::filesystem;

std::string safe_version(std::string_view version) {
    std::string out;
    for (std::size_t i = 0; i < version.size();) {
        auto c = static_cast<unsigned char>(version[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
        out += keep ? static_cast<char>(c) : '_';
        i += std::min(len, version.size() - i);
    }
    return out;
}

Result<std::string> installer_file_name(std::string_view version,
                                        std::string_view release_file_name) {
    if (release_file_name.empty()) {
        std::string name = default_installer_name(safe_version(version));
        if (name.empty()) return fail("不支持的安装包类型: 未提供安装包文件名");
        return name;
    }
    std::string_view base = release_file_name;
    if (auto cut = base.find_last_of("/\\"); cut != std::string_view::npos)
        base.remove_prefix(cut + 1);
    const std::string name = safe_version(base);
    // A leading dot would make a hidden file, or "." and "..".
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.front() != '.') {
        const std::string ext = text::to_lower_ascii(name.substr(dot));
        for (std::string_view allowed : installer_extensions())
            if (ext == allowed) return name;
    }
    // The operator's text is shown in its safe form: it may hold anything.
    return fail("不支持的安装包类型: " + safe_version(release_file_name));
}

Status verify_installer(const fs::path& file, std::string_view expected_hex) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("打开安装包失败: " + platform::last_os_error_text());
    Sha256 sha;
    std::string buf(65536, '\0');
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.bad()) return fail(platform::last_os_error_text());
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    TOVRA_TRY_ASSIGN(auto digest, sha.hex_digest());
    const std::string& actual = digest;
    if (actual == text::to_lower_ascii(expected_hex)) return {};
    in.close();
    std::error_code ec;
    fs::remove(file, ec);
    return fail(Cause::Checksum,
                "安装包校验失败\n期望 " + std::string(expected_hex) + "\n实际 " + actual);
}

namespace {

constexpr std::string_view kPartialSuffix = ".part";

}  // namespace

void remove_partial_downloads(const fs::path& temp_dir) {
    std::error_code ec;
    fs::directory_iterator it(temp_dir / kUpdateFolderName, ec);
    // Compared as paths: a name that is not valid text on this OS must not make the start fail.
    const fs::path suffix(kPartialSuffix);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->path().extension() == suffix && it->is_regular_file(ignored))
            fs::remove(it->path(), ignored);
    }
}

Result<std::string> apply_app_update(const UpdateEnvironment& env) {
    TOVRA_TRY_ASSIGN(auto config, env.load_config());

    TOVRA_TRY_ASSIGN(auto reply, env.check(config));
    if (!reply.update_available) return fail(reply.message.value_or("已是最新版本"));
    if (!reply.latest) return fail("服务端未返回版本包信息");
    const ReleaseWire& release = *reply.latest;
    // Downloaded code is never run unchecked: without a digest there is nothing to check it by.
    if (release.sha256.empty())
        return fail(Cause::Checksum, "该版本缺少 SHA-256 校验值，已拒绝安装");

    TOVRA_TRY_ASSIGN(auto installer_name, installer_file_name(release.version, release.file_name));

    // Only this user may reach the folder: another user who could plant a file or a link there
    // could have their program run by this update.
    const fs::path folder = env.temp_dir / kUpdateFolderName;
    TOVRA_TRY(platform::ensure_private_dir(folder));
    const fs::path installer = folder / platform::path_from_utf8(installer_name);
    // Until it is complete the file has a name no hand-over would run, and the next start knows
    // what to clear away after a kill.
    const fs::path partial =
        folder / platform::path_from_utf8(installer_name + std::string(kPartialSuffix));
    auto called_off = [&] { return env.cancelled && env.cancelled(); };
    const fs::path script = folder / script_file_name(env.pid);
    const fs::path log = folder / "ota.log";

    DownloadMeter meter(release.file_size);
    env.progress({"download", 0, meter.total(), 0, "正在下载 " + release.version + "…"});

    // The download stops at the announced size, or at a fixed cap when none is announced, rather
    // than filling the disk before the digest can refuse it.
    const std::uint64_t limit = release.file_size > 0 ? release.file_size : env.unannounced_limit;
    const std::string too_large =
        release.file_size > 0
            ? "下载内容超过安装包声明的大小（" + std::to_string(release.file_size) +
                  " 字节），已中止"
            : "安装包未声明大小，下载已超过上限（" + std::to_string(limit) + " 字节），已中止";
    std::optional<platform::FreshFile> out;
    std::uint64_t written = 0;
    DownloadHandlers handlers;
    handlers.on_start = [&]() -> Status {
        auto file = platform::create_fresh_file(partial);
        if (!file) return fail("创建临时文件失败: " + file.error());
        out.emplace(std::move(*file));
        return {};
    };
    handlers.on_piece = [&](std::string_view piece) -> Status {
        if (piece.size() > limit - written) return fail(too_large);
        if (auto st = out->write(piece); !st) return fail("写入失败: " + st.error());
        written += piece.size();
        if (auto event = meter.add(piece.size())) env.progress(*event);
        return {};
    };
    handlers.cancelled = called_off;
    auto discard = [&](std::string message) -> Result<std::string> {
        out.reset();
        std::error_code ec;
        fs::remove(partial, ec);
        return fail(called_off() ? "已取消下载更新" : std::move(message));
    };
    auto downloaded = env.download(
        config, "/api/v1/updates/" + std::to_string(release.id) + "/download", handlers);
    if (!downloaded) return discard(downloaded.error());
    if (!out) {
        // A 2xx reply without a body still leaves an (empty) installer file.
        TOVRA_TRY(handlers.on_start());
    }
    if (auto st = out->close(); !st) return discard("写入失败: " + st.error());
    if (called_off()) return discard({});
    {
        // The folder is this user's alone, so nothing can take the name between the two steps;
        // the removal first is for systems whose rename will not replace a file.
        std::error_code ec;
        fs::remove(installer, ec);
        fs::rename(partial, installer, ec);
        if (ec) return discard("写入失败: " + ec.message());
    }

    env.progress({"verify", meter.received(), meter.total(), 100, "校验安装包…"});
    TOVRA_TRY(verify_installer(installer, release.sha256));

    env.progress(
        {"install", release.file_size, meter.total(), 100, "准备安装，即将退出并自动重启…"});
    env.stop_engine();

    TOVRA_TRY_ASSIGN(auto exe, env.executable_path());
    // Paths become text through the one UTF-8 conversion: a user name in Chinese must reach the
    // script intact.
    auto text_of = [](const fs::path& p) { return platform::path_to_utf8_lossy(p); };
    HandoverValues values{env.pid, text_of(installer), text_of(exe), text_of(log)};
    if (auto st = platform::write_file_atomic(script, render_handover_script(values)); !st)
        return fail("写入更新脚本失败: " + st.error());

    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    (void)platform::write_file_atomic(
        log,
        "[unix:" + std::to_string(now) + "] parent scheduled OTA script=" + text_of(script) + "\n");

    TOVRA_TRY(env.launch(script));
    env.schedule_exit();
    return "正在安装 " + release.version + "，应用将退出并自动重启（日志 " +
           log_path_for_message(log) + "）";
}

}  // namespace tovra::updater
