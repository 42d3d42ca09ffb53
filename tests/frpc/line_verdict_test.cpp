// frpc's lines are read by their structure: time, level, source, run id, then either a control
// message or a tunnel's bracketed name and its message. Whatever a tunnel is called, its name
// never decides what a line means.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frpc/line_verdict.hpp"

namespace tovra {
namespace {

// Timestamp with fraction, level, source with its folder, then run id. The trailing space lets a
// row append its message directly, and rows testing another layout spell out their own head
// instead.
constexpr const char* kHead = "2026-01-02 03:04:05.678 [I] [client/control.go:168] [4f1c2a] ";

// One row holds a whole line and the verdict expected for it. No row expects both flags, and both
// false means the line is neither a success nor a failure, as for a removed proxy.
struct Case {
    std::string what;
    std::string line;
    bool success;
    // Set for a failed login or a lost server. A refused local service or a tunnel's start error
    // leaves it false.
    bool failure;
    std::string tunnel;
    std::string local_service;
};

TEST(LineVerdict, ReadsTheMessageApartFromTheTunnelsName) {
    // A std::string, because two character pointers cannot be joined with +.
    const std::string h = kHead;
    const std::vector<Case> cases = {
        {"login", h + "login to server success, get run id [4f1c2a]", true, false, "", ""},
        {"added", h + "proxy added: [ssh web]", true, false, "", ""},
        {"started", h + "[ssh] start proxy success", true, false, "", ""},
        {"capitals", h + "[ssh] Start Proxy Success", true, false, "", ""},
        {"no run id", "2026-01-02 03:04:05 [I] [client/control.go:168] [ssh] start proxy success",
         true, false, "", ""},
        // frpc 0.52 to 0.57: the date with slashes, no fraction, the source without its folder.
        {"0.52 login",
         "2027/01/04 14:33:12 [I] [service.go:299] [a5b7026f9074b8d8] login to server success, "
         "get run id [a5b7026f9074b8d8]",
         true, false, "", ""},
        {"0.52 started",
         "2027/01/04 14:33:12 [I] [control.go:173] [a5b7026f9074b8d8] [web] start "
         "proxy success",
         true, false, "", ""},
        {"0.52 local service",
         "2027/01/04 14:33:12 [W] [proxy.go:204] [a5b7026f9074b8d8] [ssh] connect to local "
         "service [127.0.0.1:22] error: dial tcp 127.0.0.1:22: connect: connection refused",
         false, false, "ssh", "127.0.0.1:22"},
        {"refused login",
         "2026-01-02 03:04:05.678 [W] [client/service.go:301] login to server failed: dial tcp "
         "127.0.0.1:7000: connect: connection refused",
         false, true, "", ""},
        {"lost server", h + "connect to server error: dial tcp [::1]:7000: i/o timeout", false,
         true, "", ""},
        {"bare stderr", "login to the server failed: EOF", false, true, "", ""},
        {"dial without refusal", h + "dial tcp 127.0.0.1:7000: no route", false, false, "", ""},
        {"local service",
         h + "[ssh] connect to local service [127.0.0.1:22] error: dial tcp 127.0.0.1:22: "
             "connect: connection refused",
         false, false, "ssh", "127.0.0.1:22"},
        {"work connection", h + "work connection closed: dial tcp x: i/o timeout", false, false, "",
         ""},
        // Names that hold the phrases, brackets and whole fake messages.
        {"name with a failure phrase", h + "[dial tcptimeout] start proxy success", true, false, "",
         ""},
        {"added, names with phrases", h + "proxy added: [dial tcptimeout login to server failed]",
         true, false, "", ""},
        {"removed, names with phrases", h + "proxy removed: [login to server success]", false,
         false, "", ""},
        {"name with a bracket and a failure",
         h + "[a] login to server failed [b] start proxy success", true, false, "", ""},
        {"name faking a refused local service",
         h + "[x] connect to local service [6.6.6.6:1] error: refused [y] start proxy success",
         true, false, "", ""},
        {"name faking success, refused for real",
         h + "[a] start proxy success] connect to local service [127.0.0.1:80] error: dial tcp "
             "127.0.0.1:80: connect: connection refused",
         false, false, "a] start proxy success", "127.0.0.1:80"},
        {"name faking a login", h + "[login to server success] start error: port already used",
         false, false, "", ""},
    };
    // The checks are EXPECT, so a mismatch in one row still lets the other fields and rows run,
    // and the row's label tells which one failed.
    for (const auto& c : cases) {
        const LineVerdict v = classify_line(c.line);
        EXPECT_EQ(v.success, c.success) << c.what;
        EXPECT_EQ(v.failure, c.failure) << c.what;
        EXPECT_EQ(v.tunnel, c.tunnel) << c.what;
        EXPECT_EQ(v.local_service, c.local_service) << c.what;
    }
}

}  // namespace
}  // namespace tovra
