// The system's sources of the network watch, each driven for real: a network namespace of the
// test's own where an address is removed and added (root only), and a private D-Bus bus
// standing in for the system bus, where a fake logind says the machine woke.
#include "platform/network_watch.hpp"

#include <sched.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/prerequisite.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tovra::platform {
namespace {

using testing::wait_until;

struct Counts {
    std::atomic<int> resumed{0};
    std::atomic<int> changed{0};
    NetworkListener listener() {
        return [this](NetworkEvent e) { ++(e == NetworkEvent::Resumed ? resumed : changed); };
    }
};

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Runs in a child of its own (a death test), so the namespace ends with it and the other tests
// keep the machine's network.
[[noreturn]] void address_removed_and_added_in_a_namespace() {
    auto die = [](const char* why) {
        std::fprintf(stderr, "%s\n", why);
        std::_Exit(1);
    };
    if (::unshare(CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNET) refused");
    if (!sh("ip link set lo up && ip addr add 192.0.2.1/24 dev lo")) die("ip refused");
    Counts counts;
    auto watch = watch_network(counts.listener());
    // Logind may be missing here; the route socket must not be.
    for (const auto& gap : watch->gaps())
        if (gap.find("netlink") != std::string::npos) die(gap.c_str());

    if (!sh("ip addr del 192.0.2.1/24 dev lo")) die("ip addr del refused");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (counts.changed != 0) die("a removed address was taken for a network that appeared");
    if (!sh("ip addr add 192.0.2.1/24 dev lo")) die("ip addr add refused");
    if (!wait_until([&] { return counts.changed > 0; }, std::chrono::seconds(5)))
        die("no change heard for the address added");
    const int after_address = counts.changed;
    if (!sh("ip route add default via 192.0.2.2 dev lo")) die("ip route add refused");
    if (!wait_until([&] { return counts.changed > after_address; }, std::chrono::seconds(5)))
        die("no change heard for the default route added");
    if (counts.resumed != 0) die("a network change was taken for a wake");
    watch.reset();
    std::fprintf(stderr, "heard\n");
    std::_Exit(0);
}

TEST(NetworkWatchDeathTest, AddressAddedInANamespaceIsHeardAndItsRemovalIsNot) {
    if (::geteuid() != 0)
        TOVRA_MISSING_PREREQUISITE("a network namespace of the test's own needs root");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(address_removed_and_added_in_a_namespace(), ::testing::ExitedWithCode(0), "heard");
}

// A bus of the test's own that the watch takes for the system bus.
class PrivateBus : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = start_process({"/usr/bin/dbus-daemon",
                                      {"--session", "--nofork", "--print-address=1"},
                                      dir_.path(),
                                      {}});
        ASSERT_TRUE(started && started->stdout_pipe) << "dbus-daemon (setup.sh installs it)";
        daemon_.emplace(std::move(started->process));
        // Kept open while it runs: a line it writes later into a closed pipe would end it.
        output_ = std::move(started->stdout_pipe);
        errors_ = std::move(started->stderr_pipe);
        // The address is the first line the daemon prints.
        std::string line;
        char c = 0;
        while (output_->read(&c, 1).status == InputPipe::ReadStatus::Data && c != '\n') line += c;
        ASSERT_FALSE(line.empty());
        address_ = line;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (daemon_) {
            (void)daemon_->kill();
            (void)daemon_->wait();
        }
    }

    // A client of the private bus, optionally owning logind's name.
    sd_bus* client(bool as_logind) {
        sd_bus* bus = nullptr;
        EXPECT_GE(sd_bus_new(&bus), 0);
        EXPECT_GE(sd_bus_set_address(bus, address_.c_str()), 0);
        EXPECT_GE(sd_bus_set_bus_client(bus, 1), 0);
        EXPECT_GE(sd_bus_start(bus), 0);
        if (as_logind) {
            EXPECT_GE(sd_bus_request_name(bus, "org.freedesktop.login1", 0), 0);
        }
        return bus;
    }
    static void prepare_for_sleep(sd_bus* bus, bool going) {
        EXPECT_GE(
            sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", static_cast<int>(going)),
            0);
        sd_bus_flush(bus);
    }

    testing::TempDir dir_;
    std::optional<Process> daemon_;
    std::optional<InputPipe> output_;
    std::optional<InputPipe> errors_;
    std::string address_;
};

TEST_F(PrivateBus, LogindSayingTheMachineWokeIsAResumeAndNobodyElseIs) {
    Counts counts;
    auto watch = watch_network(counts.listener());
    for (const auto& gap : watch->gaps()) ASSERT_EQ(gap.find("logind"), std::string::npos) << gap;
    sd_bus* impostor = client(false);
    sd_bus* logind = client(true);
    // The watch's match is in place once the bus has answered its call; a wake said before that
    // would be lost, so it is said until heard, and the echoes are let in before counting.
    ASSERT_TRUE(wait_until([&] {
        prepare_for_sleep(logind, false);
        return counts.resumed > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int heard = counts.resumed;

    prepare_for_sleep(impostor, false);
    prepare_for_sleep(logind, true);
    prepare_for_sleep(logind, false);
    ASSERT_TRUE(wait_until([&] { return counts.resumed > heard; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counts.resumed, heard + 1) << "only logind's own wake, not its sleep or another's";
    EXPECT_EQ(counts.changed, 0);
    sd_bus_flush_close_unref(impostor);
    sd_bus_flush_close_unref(logind);
}

}  // namespace
}  // namespace tovra::platform
