#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.hpp"
#include "updater/handover.hpp"
#include "updater/handover_scripts.hpp"

namespace tovra::updater {
namespace {

const HandoverValues kValues{4242, R"(C:\Users\O'Brien\AppData\Local\Temp\tovra-ota\TOVRA_1.0_x64-setup.exe)",
                             R"(C:\Users\O'Brien\AppData\Local\TOVRA\tovra.exe)",
                             R"(C:\Users\O'Brien\AppData\Local\Temp\tovra-ota\ota.log)"};

TEST(PowerShellScript, PlacesTheFourValuesAsQuotedLiterals) {
    std::string s = render_powershell_script(kValues);
    EXPECT_EQ(s.rfind("$ErrorActionPreference = 'Continue'\n"
                      "$pidToWait = 4242\n"
                      "$setup = 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\tovra-ota\\TOVRA_1.0_x64-setup.exe'\n"
                      "$preferredApp = 'C:\\Users\\O''Brien\\AppData\\Local\\TOVRA\\tovra.exe'\n"
                      "$log = 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\tovra-ota\\ota.log'\n",
                      0),
              0u)
        << s.substr(0, 400);
    for (const char* fn : {"function Write-OtaLog", "function Get-TovraCandidates",
                           "function Resolve-TovraApp", "function Wait-FileReady",
                           "function Start-TovraRelaunch"})
        EXPECT_NE(s.find(fn), std::string::npos) << fn;
    for (const char* line :
         {"'OTA start pid='", "'timeout waiting for app exit; continue install'",
          "'ERROR setup missing'", "'running silent installer'", "'installer timeout (10min)'",
          "'installer exit='", "'installer failed: '", "'resolved app=<null>'",
          "'ERROR cannot find tovra.exe after install'", "'WARN file not ready, still try relaunch: '",
          "'relaunch attempt #'", "'app process confirmed count='",
          "'Start returned ok; process probe empty, accept relaunch'",
          "'ERROR relaunch failed after retries'", "'OTA done'", "exit 2", "exit 3", "exit 4",
          "exit 5"})
        EXPECT_NE(s.find(line), std::string::npos) << line;
    EXPECT_EQ(s.find('\r'), std::string::npos);
}

TEST(PowerShellScript, LaunchCommandDoublesQuotes) {
    EXPECT_EQ(powershell_launch_command(R"(C:\Users\O'Brien\Temp\tovra-ota\tovra-ota-7.ps1)",
                                        R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"),
              "Start-Process -FilePath "
              "'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe' -ArgumentList "
              "'-NoProfile','-ExecutionPolicy','Bypass','-WindowStyle','Hidden','-File',"
              "'C:\\Users\\O''Brien\\Temp\\tovra-ota\\tovra-ota-7.ps1' -WindowStyle Hidden");
    EXPECT_EQ(powershell_quote("a''b"), "'a''''b'");
}

TEST(PosixScript, QuotesValuesAndIsValidShell) {
    HandoverValues v{99, "/tmp/it's here/setup.sh", "/opt/$(rm -rf x)/tovra", "/tmp/a`b`/ota.log"};
    std::string s = render_posix_script(v);
    EXPECT_NE(s.find("setup='/tmp/it'\\''s here/setup.sh'\n"), std::string::npos);
    EXPECT_NE(s.find("preferred_app='/opt/$(rm -rf x)/tovra'\n"), std::string::npos);
    testing::TempDir tmp;
    auto path = tmp.path() / "s.sh";
    std::ofstream(path) << s;
    std::string cmd = "sh -n '" + path.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the script must parse";
}

TEST(PosixScript, RunsTheWholeSequenceWithAFakeInstaller) {
    testing::TempDir tmp;
    auto app = tmp.path() / "app" / "tovra";
    auto setup = tmp.path() / "ota" / "TOVRA_2.0_x64-setup.sh";
    auto log = tmp.path() / "ota" / "ota.log";
    auto marker = tmp.path() / "relaunched";
    std::filesystem::create_directories(app.parent_path());
    std::filesystem::create_directories(setup.parent_path());
    // The installer writes the new app, which leaves a marker when started.
    std::ofstream(setup) << "#!/bin/sh\n"
                         << "printf '#!/bin/sh\\ntouch \"" << marker.string()
                         << "\"\\n' > \"$TOVRA_PREFERRED_APP\"\n"
                         << "chmod +x \"$TOVRA_PREFERRED_APP\"\n";
    // pid 1 is never ours to wait for; use a pid that no longer exists.
    HandoverValues v{0x3FFFFFF0, setup.string(), app.string(), log.string()};
    auto script = tmp.path() / "ota" / "tovra-ota-1.sh";
    std::ofstream(script) << render_posix_script(v);
    ASSERT_EQ(std::system(("sh '" + script.string() + "'").c_str()), 0);
    for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i)
        std::system("sleep 0.1");
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the installed app was relaunched";
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    for (const char* step : {"OTA start pid=", "setup=", "preferredApp=", "running silent installer",
                             "installer exit=0", "resolved app=" , "relaunch attempt #1",
                             "relaunch try path=", "OTA done"})
        EXPECT_NE(all.find(step), std::string::npos) << step << "\n" << all;
}

}  // namespace
}  // namespace tovra::updater
