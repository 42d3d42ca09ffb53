#include "base/language.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace tovra {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;  // Chinese, English

Pair cause_titles(Cause cause) {
    switch (cause) {
        case Cause::None:
            return {"", ""};
        case Cause::ConfigInvalid:
            return {"设置不完整", "Settings incomplete"};
        case Cause::ConfigUnreadable:
            return {"配置文件无法读取", "Configuration file unreadable"};
        case Cause::FrpcMissing:
            return {"找不到 frpc", "frpc not found"};
        case Cause::FrpcUnsupported:
            return {"frpc 版本不受支持", "Unsupported frpc"};
        case Cause::FrpcUnresponsive:
            return {"frpc 没有响应", "frpc does not respond"};
        case Cause::FrpcRunning:
            return {"frpc 已在运行", "frpc is already running"};
        case Cause::LoginRefused:
            return {"服务器拒绝了登录", "The server refused the login"};
        case Cause::ServerUnreachable:
            return {"无法连接服务器", "Cannot reach the server"};
        case Cause::PortNotLeased:
            return {"端口租约已失效", "Port lease expired"};
        case Cause::PortTaken:
            return {"公网端口已被占用", "Public port already in use"};
        case Cause::LocalServiceDown:
            return {"本地服务无法连接", "Local service unreachable"};
        case Cause::OperatorUnreachable:
            return {"无法连接管理平台", "Cannot reach the management platform"};
        case Cause::TokenRefused:
            return {"管理平台拒绝了 API Token", "The platform refused the API Token"};
        case Cause::Timeout:
            return {"管理平台没有响应", "The platform does not answer"};
        case Cause::OperatorRefused:
            return {"管理平台返回了错误", "The platform returned an error"};
        case Cause::Checksum:
            return {"安装包校验失败", "Installer check failed"};
        case Cause::DownloadCut:
            return {"下载被中断", "Download interrupted"};
    }
    return {"", ""};
}

Pair host_texts(HostText key) {
    switch (key) {
        case HostText::TraySummaryIdle:
            return {"没有开启的隧道", "No tunnels switched on"};
        case HostText::TraySummaryCount:
            return {" 条隧道运行中", " tunnels running"};
        case HostText::TrayRetrying:
            return {"正在重试", "retrying"};
        case HostText::TrayServerLost:
            return {"与服务器的连接中断", "connection to the server lost"};
        case HostText::TraySomeFailed:
            return {"有隧道失败", "some tunnels failed"};
        case HostText::TrayConnecting:
            return {"正在连接", "connecting"};
        case HostText::TrayDetailJoin:
            return {"，", ", "};
        case HostText::TrayReconnect:
            return {"重新连接", "Reconnect"};
        case HostText::TrayShowWindow:
            return {"显示窗口", "Show window"};
        case HostText::TrayQuit:
            return {"退出", "Quit"};
        case HostText::AlertRecovered:
            return {"已恢复", " recovered"};
        case HostText::AlertRecoveredBody:
            return {"隧道重新开始工作，可以正常访问。",
                    "The tunnel works again and can be reached."};
        case HostText::AlertNotStarted:
            return {"未能开启", " could not start"};
        case HostText::AlertStopped:
            return {"已停止工作", " stopped working"};
        case HostText::AlertUnknownReason:
            return {"原因未知，请打开 TOVRA 查看。", "Reason unknown; open TOVRA to see more."};
        case HostText::QuoteOpen:
            return {"「", "“"};
        case HostText::QuoteClose:
            return {"」", "”"};
        case HostText::CloseNoticeTitle:
            return {"TOVRA 仍在运行", "TOVRA is still running"};
        case HostText::CloseNoticeBody:
            return {
                "窗口已关闭，隧道继续在后台工作。点击托盘图标可重新打开窗口，在托"
                "盘菜单中选择「退出」才会结束。",
                "The window is closed; the tunnels keep working in the background. Click the "
                "tray icon to open the window again; choose “Quit” in the tray menu to end "
                "TOVRA."};
        case HostText::NoWindowTitle:
            return {"无法打开 TOVRA 的窗口", "Cannot open the TOVRA window"};
        case HostText::NoWindowBody:
            return {"没有可用的浏览器（Edge、Chrome 或默认浏览器）来显示窗口。隧道照常运行。",
                    "No browser (Edge, Chrome or the default browser) could show the window. "
                    "The tunnels keep running."};
        case HostText::NoWindowQuestion:
            return {
                "没有可用的浏览器（Edge、Chrome 或默认浏览器）来显示窗口，隧道照常运行。\n\n"
                "要复制窗口的地址，粘贴到任意浏览器的地址栏中打开吗？",
                "No browser (Edge, Chrome or the default browser) could show the window; the "
                "tunnels keep running.\n\nCopy the window's address, to paste it into any "
                "browser's address bar?"};
        case HostText::QuitTitle:
            return {"退出 TOVRA", "Quit TOVRA"};
        case HostText::QuitQuestion:
            return {"还有 {n} 条隧道正在运行，退出后它们都会断开，外部将无法访问。\n确定要退出吗？",
                    "{n} tunnels are still running. Quitting disconnects them all and they can no "
                    "longer be reached.\nQuit anyway?"};
        case HostText::QuitConfirm:
            return {"退出(&Q)", "&Quit"};
        case HostText::QuitCancel:
            return {"取消", "Cancel"};
        case HostText::AttachedQuitQuestion:
            return {
                "这些隧道由 {program} 运行。要停止它的隧道，还是只关闭这个窗口（隧道继续运行）？",
                "These tunnels are run by {program}. Stop its tunnels, or only close this "
                "window (the tunnels keep running)?"};
        case HostText::AttachedStopTunnels:
            return {"停止隧道(&S)", "&Stop tunnels"};
        case HostText::AttachedCloseWindow:
            return {"只关闭窗口(&C)", "&Close window only"};
        case HostText::FolderHeldTitle:
            return {"TOVRA 已在运行", "TOVRA is already running"};
        case HostText::FolderHeldNoWindow:
            return {
                "这个数据目录的隧道正由不带窗口的服务 {program} 运行。TOVRA 不会再启动一份，"
                "也没有改动任何东西。要在窗口中管理它们，请去掉服务的 --no-console 后重启服务。",
                "The tunnels of this data folder are run by {program}, a service without a "
                "window. TOVRA starts no second copy and has changed nothing. To manage them "
                "in a window, restart the service without --no-console."};
        case HostText::FolderHeldBy:
            return {
                "这个数据目录的隧道正由 {program} 运行。TOVRA 不会再启动一份，也没有改动任何东西。",
                "The tunnels of this data folder are run by {program}. TOVRA starts no second "
                "copy and has changed nothing."};
        case HostText::FolderHeldUnknown:
            return {
                "这个数据目录正被另一个 TOVRA 程序使用。TOVRA 不会再启动一份，也没有改动任何东西。",
                "This data folder is in use by another TOVRA program. TOVRA starts no second "
                "copy and has changed nothing."};
    }
    return {"", ""};
}

std::string_view pick(Pair p, Language language) {
    return language == Language::Chinese ? p.first : p.second;
}

}  // namespace

std::string_view language_code(Language language) {
    return language == Language::Chinese ? "zh-CN" : "en";
}

// The comparison is exact, including case: "zh", "zh-cn" and an empty text all give nullopt.
// Looser matching is left to language_for_locale.
std::optional<Language> language_from_code(std::string_view code) {
    if (code == "zh-CN") return Language::Chinese;
    if (code == "en") return Language::English;
    return std::nullopt;
}

Language language_for_locale(std::string_view locale) {
    // The two letters may be in either case, and what follows them must not be a letter: "ZH-Hant"
    // counts as Chinese, but "zha" is another language's code and does not. The size tests come
    // first so that no index runs past the end. The casts are needed because std::tolower and
    // std::isalpha are undefined for negative char values.
    const bool chinese =
        locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'z' &&
        std::tolower(static_cast<unsigned char>(locale[1])) == 'h' &&
        (locale.size() == 2 || !std::isalpha(static_cast<unsigned char>(locale[2])));
    return chinese ? Language::Chinese : Language::English;
}

Language chosen_language(std::string_view configured, std::string_view locale) {
    // An empty or unknown setting is no error; it falls through to the locale.
    if (auto l = language_from_code(configured)) return *l;
    return language_for_locale(locale);
}

std::string_view cause_title(Cause cause, Language language) {
    return pick(cause_titles(cause), language);
}

std::string_view host_text(HostText key, Language language) {
    return pick(host_texts(key), language);
}

// No separator is written after the second number, since the looked-up text brings its own leading
// space.
std::string tray_summary_count(int running, int wanted, Language language) {
    return std::to_string(running) + " / " + std::to_string(wanted) +
           std::string(host_text(HostText::TraySummaryCount, language));
}

std::string tray_summary_text(std::string_view state, int running, int wanted, bool server_lost,
                              Language language) {
    // An empty state is treated as idle. This returns before the counts are used, so the idle line
    // shows no numbers whatever was passed.
    if (state.empty() || state == "idle")
        return std::string(host_text(HostText::TraySummaryIdle, language));
    std::string out = tray_summary_count(running, wanted, language);
    // Has no initial value: each branch below either sets it or returns. An unknown state returns
    // the counts without a detail, and server_lost matters only for "partial" and "failing".
    HostText detail;
    if (state == "retrying")
        detail = HostText::TrayRetrying;
    else if (state == "partial" || state == "failing")
        detail = server_lost ? HostText::TrayServerLost : HostText::TraySomeFailed;
    else if (state == "connecting")
        detail = HostText::TrayConnecting;
    else
        return out;
    // For "partial" with 2 running, 3 wanted and server_lost set, the English line is "2 / 3
    // tunnels running, connection to the server lost".
    return out + std::string(host_text(HostText::TrayDetailJoin, language)) +
           std::string(host_text(detail, language));
}

}  // namespace tovra
