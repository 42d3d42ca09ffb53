/*
 * Translates each failure cause into its stable text code and builds, from the same switch, the
 * list of codes that the contract's records and the generated TypeScript use. A code added to the
 * switch therefore reaches both without a second table.
 */
#include "base/cause.hpp"

namespace tovra {

std::string_view cause_code(Cause cause) {
    switch (cause) {
        case Cause::None:
            return "";
        case Cause::ConfigInvalid:
            return "config-invalid";
        case Cause::ConfigUnreadable:
            return "config-unreadable";
        case Cause::FrpcMissing:
            return "frpc-missing";
        case Cause::FrpcUnsupported:
            return "frpc-unsupported";
        case Cause::FrpcUnresponsive:
            return "frpc-unresponsive";
        case Cause::FrpcRunning:
            return "frpc-running";
        case Cause::LoginRefused:
            return "login-refused";
        case Cause::ServerUnreachable:
            return "server-unreachable";
        case Cause::PortNotLeased:
            return "port-not-leased";
        case Cause::PortTaken:
            return "port-taken";
        case Cause::LocalServiceDown:
            return "local-service-down";
        case Cause::OperatorUnreachable:
            return "platform-unreachable";
        case Cause::TokenRefused:
            return "token-refused";
        case Cause::Timeout:
            return "timeout";
        case Cause::OperatorRefused:
            return "platform-refused";
        case Cause::Checksum:
            return "checksum";
        case Cause::DownloadCut:
            return "download-cut";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "";
}

const std::vector<std::string>& cause_codes() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        // Walks the numeric values, so it relies on them being consecutive and on DownloadCut
        // staying last: a cause declared after it would be missing from the list.
        for (int i = static_cast<int>(Cause::None) + 1; i <= static_cast<int>(Cause::DownloadCut);
             ++i)
            out.emplace_back(cause_code(static_cast<Cause>(i)));
        return out;
    }();
    return list;
}

}  // namespace tovra
