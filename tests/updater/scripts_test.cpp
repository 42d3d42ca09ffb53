/*
 * Renders the POSIX update script from a set of HandoverValues, checks its text and syntax, then
 * runs it with sh inside a temporary folder. The installer, the app and the package tools are
 * small shell scripts that the tests write themselves, so nothing is installed on the machine. A
 * run is judged from outside: by its exit status, by the log file named in the values, by the
 * command lines the fake tools record, and by a marker file that the app touches when it is
 * started. The marker is polled for, because the relaunched app may still be starting when the
 * script has already returned.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.hpp"
#include "updater/handover.hpp"
#include "updater/handover_scripts.hpp"

namespace tovra::updater {
namespace {

// Inside single quotes the shell expands nothing, so $(...) and backticks stay plain text. A
// single quote cannot be escaped there: the string is closed, an escaped quote is added and the
// string is opened again, which turns it's into 'it'\''s'.
TEST(PosixScript, QuotesValuesAndIsValidShell) {
    HandoverValues v{99, "/tmp/it's here/setup.sh", "/opt/$(rm -rf x)/tovra", "/tmp/a`b`/ota.log"};
    std::string s = render_posix_script(v);
    EXPECT_NE(s.find("setup='/tmp/it'\\''s here/setup.sh'\n"), std::string::npos);
    EXPECT_NE(s.find("preferred_app='/opt/$(rm -rf x)/tovra'\n"), std::string::npos);
    testing::TempDir tmp;
    auto path = tmp.path() / "s.sh";
    std::ofstream(path) << s;
    // With -n the shell parses the script without running it, so the odd paths above are never
    // acted on.
    std::string cmd = "sh -n '" + path.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the script must parse";
}

// The setup file here is itself a shell script, so this covers the direct installer path, from the
// start line of the log to the relaunch.
TEST(PosixScript, RunsTheWholeSequenceWithAFakeInstaller) {
    testing::TempDir tmp;
    auto app = tmp.path() / "app" / "tovra";
    auto setup = tmp.path() / "ota" / "TOVRA_2.0_x64-setup.sh";
    auto log = tmp.path() / "ota" / "ota.log";
    auto marker = tmp.path() / "relaunched";
    // Just the folder is made, not the app. The marker can therefore come only from the app that
    // the fake installer writes, which proves both the install and the relaunch.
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
    // Up to 50 rounds of 0.1 s, about 5 seconds, and the loop ends as soon as the marker is there.
    for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) std::system("sleep 0.1");
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the installed app was relaunched";
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Each text is looked for on its own, so this checks that the steps were logged, not their
    // order.
    for (const char* step :
         {"OTA start pid=", "setup=", "preferredApp=", "running silent installer",
          "installer exit=0", "resolved app=", "relaunch attempt #1",
          "relaunch try path=", "OTA done"})
        EXPECT_NE(all.find(step), std::string::npos) << step << "\n" << all;
}

// A package replaces only a copy installed from it; whatever fails, the copy that is there is
// relaunched and the run ends as failed, never as done.
TEST(PosixScript, DebReleaseGoesThroughThePackageToolsAndAFailureIsReportedAsOne) {
    // One row per situation: who owns the program, who runs the script and how apt-get ends,
    // followed by what the record of calls and the log must show.
    struct Case {
        const char* name;
        // Empty makes the fake dpkg-query fail, as for a file that no package owns.
        const char* owner;  // what dpkg-query says owns the running program
        // Printed by the fake id. With 0 the expected command line has no pkexec in front.
        const char* uid;
        int apt_exit;
        const char* expected_call;  // the package tools' command line, empty when not used
        const char* failure;        // the log's failure line, nullptr when the install succeeds
    } cases[] = {
        {"packaged, as a user", "tovra", "1000", 0,
         "pkexec env DEBIAN_FRONTEND=noninteractive apt-get install -y ", nullptr},
        {"packaged, as root", "tovra", "0", 0,
         "env DEBIAN_FRONTEND=noninteractive apt-get install -y ", nullptr},
        {"packaged, refused", "tovra", "1000", 100,
         "pkexec env DEBIAN_FRONTEND=noninteractive apt-get install -y ",
         "installer failed: exit=100"},
        {"built from source", "", "1000", 0, "", "was not installed from the tovra package"},
        {"a file of another package", "other", "1000", 0, "",
         "was not installed from the tovra package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        auto fake = tmp.path() / "fake-bin";
        auto calls = tmp.path() / "calls";
        std::filesystem::create_directories(fake);
        // Writes an executable script into the fake folder. The stream is a temporary that closes
        // at the end of its statement, so the file is complete before its permissions are set.
        auto tool = [&](const char* name, const std::string& body) {
            std::ofstream(fake / name) << "#!/bin/sh\n" << body << "\n";
            std::filesystem::permissions(fake / name, std::filesystem::perms::owner_all);
        };
        // Owner "tovra" gives the body echo "tovra: $2". An empty owner gives exit 1 #: $2", where
        // the # turns the rest into a comment, so the unmatched quote does no harm.
        tool("dpkg-query", std::string(*c.owner ? "echo \"" : "exit 1 #") + c.owner + ": $2\"");
        tool("id", std::string("echo ") + c.uid);
        // Each fake adds its part without a line break and then runs its arguments, so a chain of
        // calls ends up as one line in the record, in the order of the calls.
        tool("pkexec", "printf 'pkexec ' >> '" + calls.string() + "'; exec \"$@\"");
        // Records the assignment, drops it and runs the rest; the variable itself is not set.
        tool("env", "printf 'env %s ' \"$1\" >> '" + calls.string() + "'; shift; exec \"$@\"");
        // Ends the recorded line. Its exit code travels back through the exec of env and pkexec
        // unchanged.
        tool("apt-get",
             "echo \"apt-get $*\" >> '" + calls.string() + "'; exit " + std::to_string(c.apt_exit));

        auto app = tmp.path() / "usr" / "bin" / "tovra";
        auto marker = tmp.path() / "relaunched";
        std::filesystem::create_directories(app.parent_path());
        // This copy exists before the run and the fake apt-get never replaces it, so the marker
        // shows that the copy already there was started.
        std::ofstream(app) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
        std::filesystem::permissions(app, std::filesystem::perms::owner_all);
        auto setup = tmp.path() / "ota" / "tovra_2.0_amd64.deb";
        std::filesystem::create_directories(setup.parent_path());
        std::ofstream(setup) << "!<arch>\n";
        auto log = tmp.path() / "ota" / "ota.log";
        auto script = tmp.path() / "ota" / "tovra-ota-1.sh";
        std::ofstream(script) << render_posix_script(
            HandoverValues{0x3FFFFFF0, setup.string(), app.string(), log.string()});
        auto rc = tmp.path() / "rc";
        // The fake folder comes first in PATH and hides the real tools, while the other commands
        // are still found. The shell writes its own exit code to a file, because the value
        // std::system returns is encoded by the platform.
        std::system(("PATH='" + fake.string() + "':\"$PATH\" sh '" + script.string() +
                     "'; echo $? > '" + rc.string() + "'")
                        .c_str());
        // Stays -1 if the file cannot be read, which matches neither expected status.
        int status = -1;
        std::ifstream(rc) >> status;

        // When no fake tool recorded anything the file does not exist and the text is empty.
        std::ifstream in(calls);
        std::string called((std::istreambuf_iterator<char>(in)), {});
        // The whole record is compared, so a second call or an extra option would fail the test
        // too.
        if (*c.expected_call)
            EXPECT_EQ(called, c.expected_call + setup.string() + "\n");
        else
            EXPECT_EQ(called.find("apt-get"), std::string::npos) << called;
        std::ifstream log_in(log);
        std::string all((std::istreambuf_iterator<char>(log_in)), {});
        EXPECT_NE(all.find("relaunch attempt #1"), std::string::npos) << all;
        EXPECT_EQ(all.find("cannot run"), std::string::npos) << "a package is never executed";
        if (c.failure) {
            EXPECT_EQ(status, 3);
            EXPECT_NE(all.find(c.failure), std::string::npos) << all;
            EXPECT_NE(all.find("ERROR update not installed"), std::string::npos) << all;
            EXPECT_EQ(all.find("OTA done"), std::string::npos) << all;
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_NE(all.find("OTA done"), std::string::npos) << all;
        }
        for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) std::system("sleep 0.1");
        EXPECT_TRUE(std::filesystem::exists(marker)) << "the copy there is relaunched either way";
    }
}

}  // namespace
}  // namespace tovra::updater
