#pragma once
// 诊断: why a tunnel does not work, found in one place. Each check runs in the order a tunnel
// needs things (the program, the server, the login, the platform, the local services, the admin
// port, the proxy), says what it found and, when it fails, the one thing to do. A check that
// cannot run because an earlier one failed is skipped, so the first failure is the cause.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_strict.hpp"
#include "base/language.hpp"
#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

enum class DiagnosisVerdict { Pass, Fail, Warn, Skip };

struct DiagnosisCheck {
    // "frpc", "server", "frps", "login", "platform", "local", "admin", "proxy".
    std::string check;
    DiagnosisVerdict verdict = DiagnosisVerdict::Pass;
    std::string title;
    std::string detail;
    // The one thing to do; empty unless the check failed or warns.
    std::string action;
};

struct Diagnosis {
    std::vector<DiagnosisCheck> checks;
    // The report as plain text, ready to copy or save; it carries no token.
    std::string text;
    bool failed() const;
};

// What the checks need besides the configuration; tests replace the parts they fake.
struct DiagnoseInputs {
    ClientConfig config;
    Language language = Language::Chinese;
    // Where frpc is; find_frpc_executable() when empty.
    std::function<Result<std::filesystem::path>()> find_frpc;
    // A folder for the short login run's configuration (it holds the token; removed afterwards).
    std::filesystem::path scratch_dir;
    // The pid of the frpc this app runs now, if any: its admin port is ours.
    std::optional<std::uint32_t> own_frpc_pid;
    // How long the login run may take before it counts as unanswered.
    std::chrono::milliseconds login_wait{8000};
    std::chrono::milliseconds connect_wait{3000};
    // When the report was made, as local text; the report's first line.
    std::string when;
};

Diagnosis diagnose(const DiagnoseInputs& inputs);

std::string_view to_string(DiagnosisVerdict verdict);
ordered_json to_json(const Diagnosis& diagnosis);

// Whether a host name is one a resolver could look up at all (letters, digits, hyphens and dots,
// or an IP address), so a typo is told without asking the network.
bool plausible_host_name(std::string_view host);

// The text with each secret (longer than three characters) replaced by "******", and the
// credentials of a proxy URL ("http://user:pass@host") removed.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tovra
