// The Debian package as deployed: installed with dpkg under this machine's
// real systemd, booted in namespaces of its own on a throwaway overlay, and
// used from outside over loopback as remote users use it. At the end the
// system is torn down, and nothing of it may remain on this machine.

#include "support/booted_system.h"
#include "support/clock.h"
#include "support/contact.h"
#include "support/conversation.h"
#include "support/dialogue_texts.h"
#include "support/loopback.h"
#include "support/probe_port.h"
#include "support/served_session.h"
#include "support/visible.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test_support;

const std::string reward_line = "deployed reward line\n";
const std::string reward_text = reward_line + "second line, never shown\n";
// Where the README says to place it: root's, 0600; the service gets a copy
// as a credential.
const std::string reward_path = "/etc/guichet/flag.txt";
const std::string daemon_drop_in = "/etc/systemd/system/guichet.service.d/test-limits.conf";
// The daemon's settings, as the unit points at them.
const std::string config_path = "/etc/guichet/guichetd.conf";

// The one system that every case uses, booted once for the suite.
struct deployment {
    std::unique_ptr<booted_system> system;
    host_traces before;
    int port = 0;
    int health_port = 0;
    // What the package's own scripts left, right after dpkg --install.
    std::string enabled_after_install;
    std::string active_after_install;
    // The configuration file as the package installed it.
    std::string config_as_installed;
    std::string why_not;
};
deployment* deployed = nullptr;

std::string package_path()
{
    for (const auto& entry : std::filesystem::directory_iterator(GUICHET_PACKAGE_DIR)) {
        if (entry.path().extension() == ".deb") {
            return entry.path().string();
        }
    }
    throw std::runtime_error("no package in " GUICHET_PACKAGE_DIR);
}

void expect_success(const command_result& result, const std::string& what)
{
    ASSERT_EQ(result.status, 0) << what << ":\n" << result.output;
}

class deployment_environment : public testing::Environment {
  public:
    void SetUp() override
    {
        deployed = new deployment;
        if (geteuid() != 0) {
            deployed->why_not = "booting a system in namespaces needs root";
            return;
        }
        deployed->before = read_host_traces();
        deployed->system = std::make_unique<booted_system>(GUICHET_HARNESS);
        booted_system& system = *deployed->system;

        std::filesystem::copy_file(package_path(), system.outside("/run/guichet.deb"));
        place_ports_and_reward(system);
        expect_success(system.run({"dpkg", "--install", "/run/guichet.deb"}), "dpkg --install");
        deployed->enabled_after_install =
            system.run({"systemctl", "is-enabled", "guichet.socket", "guichet-health.socket"})
                .output;
        deployed->active_after_install =
            system.run({"systemctl", "is-active", "guichet.socket", "guichet-health.socket"})
                .output;
        deployed->config_as_installed = system.run({"cat", config_path}).output;
        expect_success(system.run({"systemctl", "enable", "--now", "guichet.socket"}),
                       "enable --now guichet.socket");
    }

    // Before the package is installed: the ports of the test's own, by
    // drop-ins, and the reward, as the README says to place it.
    static void place_ports_and_reward(booted_system& system)
    {
        deployed->port = free_loopback_port();
        do {
            deployed->health_port = free_loopback_port();
        } while (deployed->health_port == deployed->port);
        for (const auto& [unit, port] :
             {std::pair{"guichet.socket", deployed->port},
              std::pair{"guichet-health.socket", deployed->health_port}}) {
            system.write_file(
                std::string("/etc/systemd/system/") + unit + ".d/test-port.conf",
                "[Socket]\nListenStream=\nListenStream=127.0.0.1:" + std::to_string(port) + "\n",
                0644);
        }
        // This machine's image forbids maintainer scripts to start services
        // (a policy-rc.d of a container's); a booted machine has none.
        expect_success(system.shell("rm -f /usr/sbin/policy-rc.d"), "rm policy-rc.d");
        expect_success(system.shell("install -d -m 0755 /etc/guichet"), "install -d");
        system.write_file(reward_path, reward_text, 0600);
    }

    void TearDown() override
    {
        if (deployed->system) {
            deployed->system->stop();
            const auto left = deployed->system->leftovers(deployed->before);
            for (const auto& trace : left) {
                ADD_FAILURE() << "left behind: " << trace;
            }
            deployed->system.reset();
        }
        delete deployed;
        deployed = nullptr;
    }
};

const testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new deployment_environment);

int count_matches(const std::string& text, const std::string& pattern)
{
    const std::regex expression(pattern);
    return static_cast<int>(std::distance(
        std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator()));
}

// The value of a field in one entry as journalctl writes it in JSON, where
// the daemon's values are plain strings; "" when the entry has no such
// field.
std::string json_field(const std::string& entry, const std::string& name)
{
    std::smatch found;
    return std::regex_search(entry, found, std::regex("\"" + name + R"re(":"([^"]*)")re"))
               ? found[1].str()
               : "";
}

// The entries, one a line, whose MESSAGE matches pattern.
std::vector<std::string> entries_with(const std::string& json, const std::string& pattern)
{
    std::vector<std::string> entries;
    std::istringstream lines(json);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(json_field(line, "MESSAGE"), std::regex(pattern))) {
            entries.push_back(line);
        }
    }
    return entries;
}

class DeployedService : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!deployed->why_not.empty()) {
            GTEST_SKIP() << deployed->why_not;
        }
        ASSERT_TRUE(deployed->system) << "the system did not boot";
        system_ = deployed->system.get();
        port_ = deployed->port;
        // Every case starts from the limits as installed.
        system_->write_file(config_path, deployed->config_as_installed, 0644);
        configure_daemon("");
        cursor_ = journal_cursor();
    }

    // Restarts the daemon with other options, or as installed when empty.
    void configure_daemon(const std::string& options)
    {
        if (options.empty()) {
            std::filesystem::remove(system_->outside(daemon_drop_in));
        } else {
            system_->write_file(
                daemon_drop_in,
                "[Service]\nExecStart=\nExecStart=/usr/sbin/guichetd " + options + "\n", 0644);
        }
        expect_success(system_->run({"systemctl", "daemon-reload"}), "daemon-reload");
        expect_success(system_->run({"systemctl", "restart", "guichet.service"}), "restart");
    }

    std::string journal_cursor()
    {
        const auto result = system_->run({"journalctl", "--show-cursor", "-n", "0", "--quiet"});
        const auto at = result.output.find("-- cursor: ");
        return at == std::string::npos
                   ? ""
                   : result.output.substr(at + 11, result.output.find('\n', at) - at - 11);
    }

    // The daemon's journal lines since the case began, one message a line.
    std::string journal_lines()
    {
        const std::string cursor_option = cursor_.empty() ? "" : "--after-cursor=" + cursor_;
        // The journal takes stream lines in a moment after they are written.
        system_->run({"journalctl", "--sync"});
        return system_
            ->run({"journalctl", "--unit=guichet.service", "--output=cat", "--no-pager",
                   cursor_option})
            .output;
    }

    // The entries of the daemon's run now under way, each a line of JSON
    // with every field, that also match a journalctl filter. A run is one
    // invocation of the unit: journalctl of this system skips the first
    // entry that a filter matches after a cursor.
    std::string journal_json(const std::vector<std::string>& filter = {})
    {
        system_->run({"journalctl", "--sync"});
        std::vector<std::string> command{"journalctl", "--output=json", "--no-pager",
                                         "_SYSTEMD_INVOCATION_ID=" +
                                             unit_property("guichet.service", "InvocationID")};
        command.insert(command.end(), filter.begin(), filter.end());
        return system_->run(command).output;
    }

    // The same once an entry's message matches pattern, or after 10 s
    // without.
    std::string journal_json_with(const std::string& pattern,
                                  const std::vector<std::string>& filter = {})
    {
        std::string json;
        for (int tries = 0; tries < 100; ++tries) {
            json = journal_json(filter);
            if (!entries_with(json, pattern).empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return json;
    }

    // The journal once it holds count lines that match pattern, or after 10 s
    // without: the daemon writes its lines a few dozen at a time, within
    // 50 ms of the first.
    std::string journal_with(const std::string& pattern, int count)
    {
        std::string journal;
        for (int tries = 0; tries < 100; ++tries) {
            journal = journal_lines();
            if (count_matches(journal, pattern) >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return journal;
    }

    // Waits a few seconds at most for the daemon's unit to reach a state.
    bool service_reaches(const std::string& state)
    {
        for (int tries = 0; tries < 100; ++tries) {
            if (unit_property("guichet.service", "ActiveState") == state) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string unit_property(const std::string& unit, const std::string& property)
    {
        const auto result =
            system_->run({"systemctl", "show", unit, "--property=" + property, "--value"});
        return result.output.substr(0, result.output.find('\n'));
    }

    // Writes the configuration file, reloads the service, and waits for the
    // daemon to say what came of it: a line that matches pattern.
    std::string reload_with(const std::string& config, const std::string& pattern)
    {
        system_->write_file(config_path, config, 0644);
        const int before = count_matches(journal_lines(), pattern);
        expect_success(system_->run({"systemctl", "reload", "guichet.service"}), "reload");
        return journal_with(pattern, before + 1);
    }

    // Where the kernel says a process's program is.
    std::string program_of(const std::string& pid)
    {
        return system_->shell("readlink /proc/" + pid + "/exe").output;
    }

    session_plan plan(const std::string& name, bool right_password, const std::string& source = "")
    {
        return {.port = port_,
                .source = source,
                .name = name,
                .right_password = right_password,
                .reward_line = reward_line};
    }

    booted_system* system_ = nullptr;
    int port_ = 0;
    std::string cursor_;
};

// Gives a name and a wrong password to each held session, which must then
// end with its exact refusal.
void finish_refused(const std::vector<std::unique_ptr<conversation>>& sessions,
                    const std::string& name)
{
    const std::string expected = opening(name + "\n") + refused;
    for (const auto& session : sessions) {
        session->send(name + "\nwrong\n");
        ASSERT_TRUE(session->read_to_end(10s));
        EXPECT_EQ(visible(session->received()), visible(expected));
    }
}

void expect_exact(const std::vector<session_record>& records)
{
    for (const auto& record : records) {
        ASSERT_EQ(record.failure, "") << "got:\n" << visible(record.received);
        EXPECT_EQ(visible(record.received), visible(record.expected));
        EXPECT_FALSE(record.reset) << "a connection ended in a reset";
    }
}

TEST_F(DeployedService, RefusesAndGrantsExactly)
{
    expect_exact({run_session(plan("Ana", false)), run_session(plan("Bob", true))});
    const std::string journal = journal_with(R"(session from 127\.0\.0\.1:\d+: )", 2);
    EXPECT_EQ(count_matches(journal, R"(session from 127\.0\.0\.1:\d+: refused \(\d+\.\d{3} s\))"),
              1)
        << journal;
    EXPECT_EQ(count_matches(journal, R"(session from 127\.0\.0\.1:\d+: granted \(\d+\.\d{3} s\))"),
              1)
        << journal;
}

// The journal has each entry's fields and priority: a filter on the
// outcome finds the connection, and the priorities set the daemon's own
// lines apart; the daemon's start has its line.
TEST_F(DeployedService, TheJournalHasTheFieldsAndPriorities)
{
    expect_exact({run_session(plan("Ana", false)), run_session(plan("Bob", true))});
    const std::string json = journal_json_with(R"(^session from 127\.0\.0\.1:\d+: granted \()");
    const auto granted = entries_with(json, R"(^session from 127\.0\.0\.1:\d+: granted \()");
    ASSERT_EQ(granted.size(), 1U) << json;
    const std::string& entry = granted[0];
    EXPECT_EQ(json_field(entry, "PRIORITY"), "6") << entry;
    EXPECT_EQ(json_field(entry, "SYSLOG_IDENTIFIER"), "guichetd") << entry;
    EXPECT_EQ(json_field(entry, "GUICHET_OUTCOME"), "granted") << entry;
    EXPECT_TRUE(
        std::regex_match(json_field(entry, "GUICHET_PEER"), std::regex(R"(127\.0\.0\.1:\d+)")))
        << entry;
    EXPECT_EQ(json_field(entry, "GUICHET_SOURCE"), "127.0.0.1/32") << entry;
    EXPECT_TRUE(std::regex_match(json_field(entry, "GUICHET_DURATION_MS"), std::regex(R"(\d+)")))
        << entry;
    EXPECT_EQ(json_field(entry, "GUICHET_REASON"), "") << entry;

    // A filter on a field of the daemon's own.
    const std::string filtered = journal_json({"GUICHET_OUTCOME=granted"});
    EXPECT_EQ(entries_with(filtered, "^session from ").size(), 1U) << filtered;
    EXPECT_EQ(entries_with(filtered, ": refused ").size(), 0U) << filtered;

    const auto started = entries_with(json, "^started: guichetd ");
    ASSERT_EQ(started.size(), 1U) << json;
    EXPECT_EQ(json_field(started[0], "PRIORITY"), "5") << started[0];
    const std::string start_line = json_field(started[0], "MESSAGE");
    EXPECT_TRUE(std::regex_search(start_line, std::regex("; players on [^;]*127\\.0\\.0\\.1:" +
                                                         std::to_string(port_) + "[,;]")))
        << start_line;
    EXPECT_NE(start_line.find("; 1024 live in all, the fair share from 768; deadline 120 s; "),
              std::string::npos)
        << start_line;
    EXPECT_TRUE(start_line.ends_with("; reward readable")) << start_line;
    // At notice and above: the start, never a connection.
    const std::string notices = journal_json({"--priority=notice"});
    EXPECT_EQ(entries_with(notices, "^started: ").size(), 1U) << notices;
    EXPECT_EQ(entries_with(notices, "^session from ").size(), 0U) << notices;
}

// Fifty clients at once, each its own exact dialogue, one in five granted;
// the journal has a line for each, and never a name or a password.
TEST_F(DeployedService, ServesFiftyClientsAtOnce)
{
    constexpr int clients = 50;
    // Every client holds a live session at the same moment.
    std::barrier<> all_prompted(clients);
    const auto records = run_clients(clients, 1, [&](int client, int) {
        auto session = plan("user-" + std::to_string(client), client % 5 == 0,
                            "127.0.0." + std::to_string(10 + client % 10));
        session.all_prompted = &all_prompted;
        return session;
    });
    expect_exact(records);

    const std::string journal = journal_with(R"(: (granted|refused) \()", clients);
    EXPECT_EQ(count_matches(journal, R"(: granted \()"), clients / 5) << journal;
    EXPECT_EQ(count_matches(journal, R"(: refused \()"), clients * 4 / 5) << journal;
    EXPECT_EQ(journal.find("user-"), std::string::npos) << "a name reached the journal";
    // The passwords of the seconds the sessions ran in.
    const std::time_t now = read_wall_clock().tv_sec;
    for (std::time_t second = now - 30; second <= now; ++second) {
        EXPECT_EQ(journal.find(shared_password_of_second(second)), std::string::npos)
            << "the password of second " << second << " reached the journal";
    }
}

// Scripted clients send more than the dialogue reads and keep their side
// open: the session still ends its connection in order, never in a reset.
TEST_F(DeployedService, EndsConnectionsInOrderAfterExtraInput)
{
    const auto records = run_clients(5, 8, [&](int client, int round) {
        auto session = plan("script-" + std::to_string(client) + "-" + std::to_string(round), true,
                            "127.0.0." + std::to_string(20 + client));
        session.after_password = std::string(std::size_t{64} * 1024, 'x');
        return session;
    });
    expect_exact(records);
}

// A reward with no line to hand over: the session says so to the journal
// alone, and the client sees the welcome without a reward. The service takes
// a copy of the file at each start.
TEST_F(DeployedService, UnusableRewardIsToldToTheJournalOnly)
{
    system_->write_file(reward_path, "\nthe first line is empty\n", 0600);
    configure_daemon("");
    auto record = run_session(plan("Ana", true));
    // The run with that reward, whole and at warning and above.
    const std::string json = journal_json_with("^started: ");
    const std::string warnings = journal_json_with("^flag", {"--priority=warning"});
    system_->write_file(reward_path, reward_text, 0600);
    configure_daemon("");

    ASSERT_EQ(record.failure, "");
    EXPECT_EQ(visible(record.received), visible(opening("Ana\n") + welcome));
    const std::string journal = journal_with(R"(session from 127\.0\.0\.1:\d+: )", 1);
    // One line for the connection, with the reason in it.
    EXPECT_EQ(
        count_matches(journal, R"(: reward unreadable: flag\.txt: the first line is empty \()"), 1)
        << journal;
    EXPECT_EQ(journal.find("guichet:"), std::string::npos) << journal;
    // Said at the start, in its line and as a warning of its own, which
    // journalctl -p warning shows without the connections' lines.
    EXPECT_EQ(entries_with(json, "^started: .*; reward unreadable: flag\\.txt: the first line is "
                                 "empty$")
                  .size(),
              1U)
        << json;
    const auto warned =
        entries_with(warnings, "^flag\\.txt: the first line is empty: a right password will get "
                               "no reward$");
    ASSERT_EQ(warned.size(), 1U) << warnings;
    EXPECT_EQ(json_field(warned[0], "PRIORITY"), "4");
    EXPECT_EQ(entries_with(warnings, "^session from ").size(), 0U) << warnings;
}

// Type=notify: the unit is active once the daemon says it is ready, not
// when its process starts; and its status line has the counts.
TEST_F(DeployedService, BecomesActiveOnceReadyAndShowsItsCounts)
{
    // The daemon started without the manager's notification socket.
    system_->write_file(daemon_drop_in,
                        "[Service]\nExecStart=\nExecStart=/usr/bin/env -u NOTIFY_SOCKET "
                        "/usr/sbin/guichetd\n",
                        0644);
    expect_success(system_->run({"systemctl", "daemon-reload"}), "daemon-reload");
    expect_success(system_->run({"systemctl", "restart", "--no-block", "guichet.service"}),
                   "restart");
    // The daemon serves, but its readiness does not reach the manager.
    expect_exact({run_session(plan("Ana", false))});
    EXPECT_EQ(unit_property("guichet.service", "ActiveState"), "activating");
    configure_daemon("");
    EXPECT_EQ(unit_property("guichet.service", "ActiveState"), "active");
    expect_exact({run_session(plan("Bob", false))});
    std::string status;
    for (int tries = 0; tries < 100; ++tries) {
        status = unit_property("guichet.service", "StatusText");
        if (status.find("1 served") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(std::regex_match(
        status, std::regex(R"(\d+ live sessions?, 1 served \(0 granted, 1 refused\), 0 dropped, )"
                           R"(0 sources boxed)")))
        << status;
}

TEST_F(DeployedService, IdleSessionEndsAtTheDeadline)
{
    configure_daemon("--deadline=2");
    const auto started = std::chrono::steady_clock::now();
    const auto idle = open_session(port_, "");
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->read_to_end(10s)) << "the session outlived its deadline";
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(visible(idle->received()), visible(prompt_identify));
    // Never shorter than the deadline; how much longer is the machine's.
    EXPECT_EQ(
        count_matches(journal_with(": timed out ", 1), R"(: timed out \(([2-9]|\d\d+)\.\d{3} s\))"),
        1);
}

TEST_F(DeployedService, ConnectionOverTheSourceCapIsClosedWithoutAByte)
{
    configure_daemon("--max-per-source=2");
    const auto held = hold_sessions(port_, "127.0.0.2", 2);
    ASSERT_EQ(held.size(), 2U);
    EXPECT_EQ(first_contact(port_, "127.0.0.2"), greeting_kind::closed_without_a_byte);
    // Another address is served all the same.
    expect_exact({run_session(plan("Ana", true, "127.0.0.3"))});
    const std::string dropped =
        R"(session from 127\.0\.0\.2:\d+: dropped over the cap of its address 127\.0\.0\.2/32)";
    EXPECT_EQ(count_matches(journal_with(dropped, 1), dropped), 1);
}

// From drop-from live sessions on, a new connection is dropped at random, and
// certainly once the total cap is reached. Every connection comes from the
// biggest holder's own network: a smaller group's would come in by the
// fair share.
TEST_F(DeployedService, DropsAtRandomAsTheTotalFillsAndAlwaysAtTheCap)
{
    // The rates lifted: every connection comes from two addresses.
    configure_daemon("--max-sessions=8 --drop-from=2 --max-per-source=8 --rate-per-source=60000 "
                     "--rate-per-network=60000 --rate-per-block=60000 --burst-per-source=1000 "
                     "--burst-per-network=1000 --burst-per-block=1000");
    std::vector<std::unique_ptr<conversation>> held;
    const auto hold = [&](const std::string& source, int count) {
        auto more = hold_sessions(port_, source, count);
        ASSERT_EQ(more.size(), static_cast<std::size_t>(count)) << source;
        for (auto& session : more) {
            held.push_back(std::move(session));
        }
    };
    hold("127.0.5.1", 3);
    hold("127.0.5.2", 2);
    // With 5 live of 8, each new one is dropped with a chance of 4 in 7 (5 in
    // 7 while the one before is still ending): some get through, some not.
    int prompted = 0;
    int dropped = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto kind = first_contact(port_, "127.0.5.1");
        ASSERT_NE(kind, greeting_kind::other);
        (kind == greeting_kind::prompted ? prompted : dropped) += 1;
    }
    EXPECT_GT(prompted, 0);
    EXPECT_GT(dropped, 0);

    hold("127.0.5.1", 1);
    hold("127.0.5.2", 2);
    for (int attempt = 0; attempt < 20; ++attempt) {
        EXPECT_EQ(first_contact(port_, "127.0.5.1"), greeting_kind::closed_without_a_byte);
    }
}

// A flood from one address, while 64 connections from another sit silent:
// everybody else is served exactly, during the flood and after it, and the
// service stays up within its memory. The flood goes on until the others
// are done, and for at least 10 s and until it made 10,000 connects or the
// penalty box refused it before the handshake, however fast or slow the
// machine: so what is checked happened during the flood.
TEST_F(DeployedService, HoldsAFloodAndServesEverybodyElse)
{
    std::vector<int> silent;
    for (int index = 0; index < 64; ++index) {
        silent.push_back(connect_loopback(port_, "127.0.0.40"));
        ASSERT_GE(silent.back(), 0);
    }
    std::atomic<bool> others_done{false};
    std::atomic<long> flood_connects{0};
    std::atomic<bool> flood_held_back{false};
    std::thread flood([&] {
        const auto at_least_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!others_done || (flood_connects < 10000 && !flood_held_back) ||
               std::chrono::steady_clock::now() < at_least_until) {
            // A request the box drops is given up after a while, as a
            // flood's would be, rather than waited on for the kernel's
            // retries.
            if (try_contact(port_, "127.0.0.41", 200ms, 1s) == contact::no_handshake) {
                flood_held_back = true;
            }
            flood_connects += 1;
        }
    });
    // Each session from an address and network of its own, as players are.
    const auto records = run_clients(4, 50, [&](int client, int round) {
        return plan("during-" + std::to_string(round), round % 4 == 0,
                    "127." + std::to_string(42 + client) + "." + std::to_string(1 + round) + ".1");
    });
    others_done = true;
    flood.join();
    expect_exact(records);
    EXPECT_TRUE(flood_held_back || flood_connects >= 10000) << flood_connects;

    expect_exact({run_session(plan("after", true, "127.0.0.50"))});
    EXPECT_EQ(unit_property("guichet.service", "ActiveState"), "active");
    const long memory = std::stol("0" + unit_property("guichet.service", "MemoryCurrent"));
    EXPECT_GT(memory, 0);
    EXPECT_LT(memory, 64L * 1024 * 1024);
    for (const int fd : silent) {
        close(fd);
    }
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(unit_property("guichet.socket", "ActiveState"), "active");
    expect_exact({run_session(plan("later", false, "127.0.0.51"))});
    // The flood's lines reached the journal: none was suppressed by its
    // rate limit.
    system_->run({"journalctl", "--sync"});
    const auto suppressed = system_->run({"journalctl", "--no-pager", "--output=cat",
                                          "--after-cursor=" + cursor_, "--grep", "Suppressed"});
    EXPECT_EQ(suppressed.output.find("guichet"), std::string::npos) << suppressed.output;
    const std::string journal =
        journal_with(R"(session from 127\.4[2-5]\.\d+\.1:\d+: (refused|granted) \()", 4 * 50);
    // The flood ran into its rate, and then into the box.
    EXPECT_GT(count_matches(journal, R"(127\.0\.0\.41(:\d+: dropped|/32 refused before the))"), 0);
    EXPECT_EQ(
        count_matches(journal, R"(session from 127\.4[2-5]\.\d+\.1:\d+: (refused|granted) \()"),
        4 * 50);
}

// Under the unit's transient user, with the one capability the unit gives
// it, the daemon attaches the penalty box's filter to the socket it was
// handed: a flood from one address is turned away 64 times, then its
// connection requests go unanswered, and the journal says it was refused
// before the handshake. Everybody else is served meanwhile, and the
// sessions hold no capability.
TEST_F(DeployedService, HoldsAFloodBackBeforeTheHandshakeAndSaysSo)
{
    configure_daemon("--rate-per-source=1 --burst-per-source=1 --penalty=600");
    const loop_outcome outcome = connect_until_held_back(port_, "127.0.0.70", 2000);
    EXPECT_EQ(outcome.prompted, 1) << "the burst";
    EXPECT_EQ(outcome.closed, 64);
    EXPECT_TRUE(outcome.held_back);
    // Refused: a right password could take a second try (see run_session),
    // which the rate of one a minute would turn away.
    expect_exact({run_session(plan("Ana", false, "127.0.0.71"))});
    const std::string journal = journal_with(R"(penalty box: 127\.0\.0\.70/32 refused)", 1);
    EXPECT_EQ(count_matches(journal, R"(penalty box: 127\.0\.0\.70/32 refused before the )"
                                     R"(handshake for 600 s: 64 connections of this address)"),
              1)
        << journal;
    EXPECT_EQ(count_matches(journal, "penalty filter:"), 0) << journal;
    EXPECT_EQ(count_matches(journal, "right after the accept"), 0) << journal;
    // The daemon holds the one capability; a session holds none.
    const auto held = open_session(port_, "127.0.0.72");
    ASSERT_TRUE(held);
    const command_result capabilities =
        system_->shell("daemon=$(systemctl show -p MainPID --value guichet.service); "
                       "grep -H '^Cap\\(Prm\\|Eff\\|Amb\\)' /proc/$daemon/status "
                       "/proc/$(pgrep -P \"$daemon\" | head -n 1)/status");
    EXPECT_EQ(count_matches(capabilities.output, R"(:Cap(Prm|Eff|Amb):\t0000000000001000\n)"), 3)
        << capabilities.output;
    EXPECT_EQ(count_matches(capabilities.output, R"(:Cap(Prm|Eff|Amb):\t0000000000000000\n)"), 3)
        << capabilities.output;
    held->send("held\nwrong\n");
    EXPECT_TRUE(held->read_to_end(10s));
}

// Under the unit, an address that floods the probe port is refused there
// before the handshake, by the filter on the socket the daemon was handed,
// with a warning; probes from elsewhere are answered, and the address is
// still served as a player. The flood goes on until the daemon says so.
TEST_F(DeployedService, HoldsAProbePortFloodBackBeforeTheHandshake)
{
    configure_daemon("--penalty=600");
    const std::string flooder = "127.0.0.90";
    const std::string boxed = R"(^penalty box: 127\.0\.0\.90/32 refused on the probe port )"
                              R"(before the handshake for 600 s: 256 connections within 1 s$)";
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) {
            try_contact(deployed->health_port, flooder, 200ms, 0ms);
        }
    });
    std::string warnings;
    for (int tries = 0; tries < 60 && entries_with(warnings, boxed).empty(); ++tries) {
        warnings = journal_json_with(boxed, {"-p", "warning"});
    }
    flooding = false;
    flood.join();
    const auto warned = entries_with(warnings, boxed);
    ASSERT_EQ(warned.size(), 1U) << warnings;
    EXPECT_EQ(json_field(warned[0], "PRIORITY"), "4");
    EXPECT_EQ(try_contact(deployed->health_port, flooder, 500ms), contact::no_handshake);
    const http_answer ready = ask_probe_port(deployed->health_port, get_request("/ready"));
    EXPECT_EQ(ready.status, 200) << ready.failure;
    expect_exact({run_session(plan("Ana", false, flooder))});
    EXPECT_EQ(count_matches(journal_lines(), "penalty filter:"), 0);
}

// Stopping lets the live sessions finish, and leaves no process behind.
TEST_F(DeployedService, StopLetsLiveSessionsFinish)
{
    const auto live = hold_sessions(port_, "", 3);
    ASSERT_EQ(live.size(), 3U);
    expect_success(system_->run({"systemctl", "stop", "--no-block", "guichet.service"}), "stop");
    ASSERT_TRUE(service_reaches("deactivating"));
    finish_refused(live, "late");
    EXPECT_TRUE(service_reaches("inactive"));
    // The daemon waited for its sessions: none was killed on the way out.
    EXPECT_EQ(unit_property("guichet.service", "Result"), "success");
    const std::string journal = journal_lines();
    EXPECT_EQ(count_matches(journal, R"(: refused \()"), 3) << journal;
    EXPECT_EQ(count_matches(journal, R"(stopped: \d+ sessions served)"), 1) << journal;
}

// While the daemon restarts the socket keeps listening: connections made
// meanwhile wait, and are served once the new daemon runs.
TEST_F(DeployedService, RestartRefusesNoConnection)
{
    const auto live = hold_sessions(port_, "", 3);
    ASSERT_EQ(live.size(), 3U);
    std::thread restart([&] { system_->run({"systemctl", "restart", "guichet.service"}); });
    EXPECT_TRUE(service_reaches("deactivating"));
    std::vector<std::unique_ptr<conversation>> waiting;
    for (int index = 0; index < 5; ++index) {
        const int fd = connect_loopback(port_, "127.0.0.60");
        ASSERT_GE(fd, 0) << "a connection was refused during the restart";
        waiting.push_back(std::make_unique<conversation>(fd, fd));
    }
    finish_refused(live, "late");
    restart.join();
    for (const auto& session : waiting) {
        ASSERT_TRUE(session->await(prompt_identify, 10s));
    }
    finish_refused(waiting, "queued");
}

// One session process of the daemon's, and the user and group it runs as.
struct session_process {
    std::string pid;
    std::string uid;
    std::string gid;
};

session_process first_session_of(booted_system& system, const std::string& daemon)
{
    const auto children = system.shell("cat /proc/" + daemon + "/task/" + daemon + "/children");
    session_process session;
    session.pid = children.output.substr(0, children.output.find_first_of(" \n"));
    const auto ids = system.shell("awk '/^Uid:/ {u=$2} /^Gid:/ {g=$2} END {print u, g}' /proc/" +
                                  session.pid + "/status");
    const auto space = ids.output.find(' ');
    session.uid = ids.output.substr(0, space);
    session.gid = ids.output.substr(space + 1, ids.output.find('\n') - space - 1);
    return session;
}

// A reload applies the file's new cap to the next connection, while a
// session that started before goes on in the same process, and ends with
// its line.
TEST_F(DeployedService, ReloadAppliesANewSourceCapToTheNextConnection)
{
    const std::string daemon = unit_property("guichet.service", "MainPID");
    const auto live = hold_sessions(port_, "127.0.0.80", 1);
    ASSERT_EQ(live.size(), 1U);
    const std::string journal =
        reload_with("max-per-source = 1\n", "reloaded: guichetd [^ ]+ took over 1 live session;");
    ASSERT_EQ(count_matches(journal, "reloaded: "), 1) << journal;
    EXPECT_EQ(unit_property("guichet.service", "MainPID"), daemon);
    EXPECT_EQ(first_contact(port_, "127.0.0.80"), greeting_kind::closed_without_a_byte);
    expect_exact({run_session(plan("Ana", true, "127.0.0.81"))});
    finish_refused(live, "late");
    const std::string after = journal_with(R"(session from 127\.0\.0\.80:\d+: refused \()", 1);
    EXPECT_EQ(count_matches(after, R"(session from 127\.0\.0\.80:\d+: refused \()"), 1) << after;
    EXPECT_EQ(count_matches(after, R"(127\.0\.0\.80:\d+: dropped over the cap of its address)"), 1)
        << after;
    EXPECT_TRUE(service_reaches("active"));
}

// A file with an error is refused whole: the cap in force stays, the
// service runs on in the same process, and the journal names the line and
// the key.
TEST_F(DeployedService, ReloadWithAnErrorKeepsTheSettingsInForce)
{
    const std::string daemon = unit_property("guichet.service", "MainPID");
    const std::string journal =
        reload_with("max-per-source = 1\nverbose = yes\n", "reload refused: ");
    EXPECT_EQ(count_matches(journal, R"(reload refused: /etc/guichet/guichetd\.conf:2: unknown )"
                                     R"(key 'verbose'; the settings in force stay)"),
              1)
        << journal;
    EXPECT_EQ(count_matches(journal, "reloaded: "), 0) << journal;
    const auto held = hold_sessions(port_, "127.0.0.82", 2);
    EXPECT_EQ(held.size(), 2U) << "the refused file's cap applied";
    finish_refused(held, "kept");
    EXPECT_EQ(unit_property("guichet.service", "MainPID"), daemon);
    EXPECT_TRUE(service_reaches("active"));
}

// The restart that keeps nobody waiting: a reload while a silent session is
// live. A new player is served at once, by the new image in the same
// process; the silent session stays the daemon's child, and its line comes
// with its whole duration when it ends.
TEST_F(DeployedService, RestartInPlaceServesANewPlayerWhileASilentSessionLives)
{
    const std::string daemon = unit_property("guichet.service", "MainPID");
    const auto silent = hold_sessions(port_, "127.0.0.83", 1);
    ASSERT_EQ(silent.size(), 1U);
    // The session started before its first prompt came.
    const auto prompted = std::chrono::steady_clock::now();
    const std::string session = first_session_of(*system_, daemon).pid;
    ASSERT_FALSE(session.empty());
    reload_with(deployed->config_as_installed, "reloaded: ");
    // Within the generous bound of a whole dialogue: never the deadline.
    auto player = plan("Bob", true, "127.0.0.84");
    player.timeout = 30s;
    expect_exact({run_session(player)});
    EXPECT_EQ(unit_property("guichet.service", "MainPID"), daemon);
    EXPECT_EQ(first_session_of(*system_, daemon).pid, session);
    finish_refused(silent, "silent");
    const double lived =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - prompted).count();
    const std::string line = R"(session from 127\.0\.0\.83:\d+: refused \((\d+\.\d{3}) s\))";
    const std::string journal = journal_with(line, 1);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(journal, found, std::regex(line))) << journal;
    // From its true start, before the reload: never shorter than what the
    // test saw of it.
    EXPECT_GE(std::stod(found[1].str()), lived - 0.001) << journal;
}

// No session may be read or attached to by a sibling: another process of
// the same user in the same user namespace, as a session taken over by its
// client would be. Nor may the daemon that starts them. An ordinary process
// of that user there can be read, which shows that the check could tell.
TEST_F(DeployedService, SessionsCannotBeReadBySiblings)
{
    const auto session = open_session(port_, "");
    ASSERT_TRUE(session);
    const std::string daemon = unit_property("guichet.service", "MainPID");
    const auto children = system_->shell("cat /proc/" + daemon + "/task/" + daemon + "/children");
    const std::string child = children.output.substr(0, children.output.find_first_of(" \n"));
    ASSERT_FALSE(child.empty()) << children.output;
    const auto ids = system_->shell("awk '/^Uid:/ {u=$2} /^Gid:/ {g=$2} END {print u, g}' /proc/" +
                                    child + "/status");
    const auto space = ids.output.find(' ');
    const std::string uid = ids.output.substr(0, space);
    const std::string gid = ids.output.substr(space + 1, ids.output.find('\n') - space - 1);
    ASSERT_NE(uid, "0");
    // Another process of the service's user (which shares this machine's
    // user namespace: the unit gives the daemon a capability of the host's).
    const std::string as_sibling =
        "setpriv --reuid=" + uid + " --regid=" + gid + " --clear-groups -- ";

    for (const std::string& pid : {child, daemon}) {
        std::string command = as_sibling;
        command.append("cat /proc/").append(pid).append("/environ");
        const auto read = system_->shell(command);
        EXPECT_NE(read.status, 0) << "process " << pid << " could be read: " << read.output;
        EXPECT_NE(read.output.find("Permission denied"), std::string::npos) << read.output;
    }
    const auto control = system_->shell(
        as_sibling +
        "sh -c 'sleep 5 >/dev/null 2>&1 & cat /proc/$!/environ >/dev/null && echo readable'");
    EXPECT_EQ(control.output, "readable\n");
}

TEST_F(DeployedService, SandboxIsRatedSafe)
{
    const auto result =
        system_->run({"systemd-analyze", "security", "--no-pager", "guichet.service"});
    const std::smatch match = [&] {
        std::smatch found;
        std::regex_search(result.output, found,
                          std::regex(R"(Overall exposure level for guichet\.service: (\d+\.\d+))"));
        return found;
    }();
    ASSERT_EQ(match.size(), 2U) << result.output;
    EXPECT_LE(std::stod(match[1].str()), 1.0) << result.output;
}

// The package's own life under the real systemd: what its scripts do at
// installation, upgrade, removal and purge, the reward as a credential and a
// stop for good. The removal comes last: it takes the package away.

TEST_F(DeployedService, InstallationEnablesAndStartsBothSockets)
{
    EXPECT_EQ(deployed->enabled_after_install, "enabled\nenabled\n");
    EXPECT_EQ(deployed->active_after_install, "active\nactive\n");
    // The probe and metrics socket, on loopback alone, is passed to the
    // daemon by its name.
    EXPECT_EQ(unit_property("guichet-health.socket", "Listen"),
              "127.0.0.1:" + std::to_string(deployed->health_port) + " (Stream)");
    EXPECT_EQ(unit_property("guichet-health.socket", "FileDescriptorName"), "health");
    EXPECT_EQ(unit_property("guichet-health.socket", "Triggers"), "guichet.service");
}

// The daemon takes the probe socket by its name: probes and scrapes there
// are answered by the daemon itself, in its sandbox that opens no network
// socket of its own, never with a session or a line.
TEST_F(DeployedService, AnswersProbesAndScrapesOnTheHealthSocket)
{
    expect_exact({run_session(plan("Ana", false))});
    for (const char* path : {"/live", "/ready"}) {
        const http_answer answer = ask_probe_port(deployed->health_port, get_request(path));
        EXPECT_EQ(answer.failure, "") << path;
        EXPECT_EQ(answer.status, 200) << path;
    }
    // The session is counted once the daemon has reaped it.
    exposition metrics;
    for (int tries = 0; tries < 200; ++tries) {
        const http_answer scrape = ask_probe_port(deployed->health_port, get_request("/metrics"));
        ASSERT_EQ(scrape.status, 200) << scrape.failure;
        metrics = parse_exposition(scrape.body);
        if (metrics.value("guichetd_sessions_ended_total", {{"outcome", "refused"}}) >= 1) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& problem : metrics.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_GE(metrics.value("guichetd_sessions_ended_total", {{"outcome", "refused"}}), 1);
    const std::string journal = journal_with(R"(session from 127\.0\.0\.1:\d+: refused)", 1);
    EXPECT_EQ(count_matches(journal, "session from "), 1) << journal;
}

// The reward is a credential: the sessions' working directory is the
// service's read-only copy of it, which no process of the service's user,
// in its namespaces, can change, move or delete. Reading it works from
// there, which shows that each attempt reached the file.
TEST_F(DeployedService, RewardIsReadOnlyToSessions)
{
    const auto held = open_session(port_, "");
    ASSERT_TRUE(held);
    const auto session = first_session_of(*system_, unit_property("guichet.service", "MainPID"));
    ASSERT_FALSE(session.pid.empty());
    ASSERT_NE(session.uid, "0");
    EXPECT_EQ(system_->shell("readlink /proc/" + session.pid + "/cwd").output,
              "/run/credentials/guichet.service\n");
    const std::string as_session = "nsenter --target " + session.pid + " --mount --wd --setuid " +
                                   session.uid + " --setgid " + session.gid + " -- sh -c ";

    const auto read = system_->shell(as_session + "'cat flag.txt'");
    EXPECT_EQ(read.output, reward_text);
    struct attempt {
        const char* name;
        const char* command;
    };
    const attempt attempts[] = {
        {"write over it", "echo changed > flag.txt"},
        {"append to it", "echo more >> flag.txt"},
        {"empty it", "truncate -s 0 flag.txt"},
        {"delete it", "rm -f flag.txt && ! test -e flag.txt"},
        {"rename it", "mv flag.txt moved.txt"},
        {"make it writable", "chmod 0600 flag.txt"},
        {"put another file beside it", "touch other.txt"},
    };
    for (const auto& [name, command] : attempts) {
        const auto result = system_->shell(as_session + "'" + command + "'");
        EXPECT_NE(result.status, 0) << "a session could " << name << ": " << result.output;
    }
    EXPECT_EQ(system_->shell(as_session + "'ls -A'").output, "flag.txt\n");
    EXPECT_EQ(system_->shell(as_session + "'cat flag.txt'").output, reward_text);
    expect_exact({run_session(plan("Bob", true))});
}

// Without the reward the service cannot start: neither socket listens, so
// no connection starts a service that would fail, until the reward is
// placed and the socket started.
TEST_F(DeployedService, MissingRewardKeepsBothSocketsFromListening)
{
    expect_success(system_->run({"systemctl", "stop", "guichet.socket", "guichet.service"}),
                   "stop");
    const auto hidden = system_->outside(reward_path + ".hidden");
    std::filesystem::rename(system_->outside(reward_path), hidden);
    expect_success(system_->run({"systemctl", "start", "guichet.socket", "guichet-health.socket"}),
                   "start without the reward");
    for (const char* unit : {"guichet.socket", "guichet-health.socket"}) {
        EXPECT_EQ(unit_property(unit, "ActiveState"), "inactive") << unit;
        EXPECT_EQ(unit_property(unit, "ConditionResult"), "no") << unit;
    }
    EXPECT_LT(connect_loopback(port_), 0) << "the players' port listens";
    EXPECT_LT(connect_loopback(deployed->health_port), 0) << "the health port listens";

    std::filesystem::rename(hidden, system_->outside(reward_path));
    expect_success(system_->run({"systemctl", "start", "guichet.socket"}), "start");
    EXPECT_EQ(unit_property("guichet-health.socket", "ActiveState"), "active");
    expect_exact({run_session(plan("Ana", true))});
}

// Stopping the service for good means stopping its socket too, in the same
// command: a connection made during the drain then waits in the socket's
// queue and is closed with it, unserved, instead of starting the service
// again; and the probe socket stops with the players' one.
TEST_F(DeployedService, StoppingTheSocketWithTheServiceStopsItForGood)
{
    const auto live = hold_sessions(port_, "", 1);
    ASSERT_EQ(live.size(), 1U);
    expect_success(
        system_->run({"systemctl", "stop", "--no-block", "guichet.socket", "guichet.service"}),
        "stop");
    ASSERT_TRUE(service_reaches("deactivating"));
    const int during_drain = connect_loopback(port_);
    finish_refused(live, "late");
    EXPECT_TRUE(service_reaches("inactive"));
    for (const char* unit : {"guichet.socket", "guichet-health.socket", "guichet.service"}) {
        EXPECT_EQ(unit_property(unit, "ActiveState"), "inactive") << unit;
    }
    if (during_drain >= 0) {
        conversation queued(during_drain, during_drain);
        EXPECT_TRUE(queued.read_to_end(10s)) << "the connection made during the drain is open";
        EXPECT_EQ(visible(queued.received()), "");
    }
    EXPECT_LT(connect_loopback(port_), 0) << "the players' port still listens";
    expect_success(system_->run({"systemctl", "start", "guichet.socket"}), "start");
    EXPECT_EQ(unit_property("guichet-health.socket", "ActiveState"), "active");
    expect_exact({run_session(plan("Ana", false))});
}

// An upgrade (here the same package again, which dpkg runs the same way)
// reloads the service only if it ran: the new program takes over in the
// same process, a session live across it ends with its line, and the
// sockets listen all along. The reward that earlier versions kept in their
// state folder moves to /etc/guichet.
TEST_F(DeployedService, UpgradeReloadsTheServiceOnlyIfItRan)
{
    struct row {
        const char* name;
        bool running;
    };
    for (const auto& [name, running] : {row{"running", true}, row{"stopped", false}}) {
        SCOPED_TRACE(name);
        if (!running) {
            expect_success(system_->run({"systemctl", "stop", "guichet.service"}), "stop");
        }
        const std::string before = unit_property("guichet.service", "MainPID");
        std::vector<std::unique_ptr<conversation>> live;
        if (running) {
            live = hold_sessions(port_, "127.0.0.85", 1);
            ASSERT_EQ(live.size(), 1U);
        }
        expect_success(system_->run({"dpkg", "--install", "/run/guichet.deb"}), "dpkg --install");
        if (running) {
            const std::string journal = journal_with("reloaded: ", 1);
            EXPECT_EQ(count_matches(journal, "reloaded: guichetd [^ ]+ took over 1 live session;"),
                      1)
                << journal;
            EXPECT_EQ(unit_property("guichet.service", "MainPID"), before);
            // The file that dpkg put in place, not the one it replaced.
            EXPECT_EQ(program_of(before), "/usr/sbin/guichetd\n");
            EXPECT_TRUE(service_reaches("active"));
            finish_refused(live, "upgraded");
            EXPECT_EQ(count_matches(journal_with(R"(127\.0\.0\.85:\d+: refused \()", 1),
                                    R"(127\.0\.0\.85:\d+: refused \()"),
                      1);
        } else {
            EXPECT_EQ(unit_property("guichet.service", "ActiveState"), "inactive");
        }
        EXPECT_EQ(unit_property("guichet.socket", "ActiveState"), "active");
        EXPECT_EQ(unit_property("guichet-health.socket", "ActiveState"), "active");
        expect_exact({run_session(plan("Ana", true))});
    }

    // The layout of earlier versions: the reward in the state folder.
    std::filesystem::remove(system_->outside(reward_path));
    expect_success(system_->shell("install -d -m 0700 /var/lib/private && "
                                  "install -d -m 0755 /var/lib/private/guichet && "
                                  "ln -s private/guichet /var/lib/guichet"),
                   "the old state folder");
    system_->write_file("/var/lib/private/guichet/flag.txt", reward_text, 0644);
    expect_success(system_->run({"dpkg", "--install", "/run/guichet.deb"}), "dpkg --install");
    EXPECT_EQ(system_->shell("stat -c '%U %a' " + reward_path).output, "root 600\n");
    EXPECT_FALSE(std::filesystem::exists(system_->outside("/var/lib/private/guichet/flag.txt")));
    configure_daemon("");
    expect_exact({run_session(plan("Bob", true))});
}

// Last: removal stops and disables everything and leaves no link to the
// units it took away; purge takes the configuration and every state away,
// and leaves the administrator's reward alone.
TEST_F(DeployedService, RemoveThenPurgeLeaveNothingRunningAndNoState)
{
    const auto live = hold_sessions(port_, "", 1);
    ASSERT_EQ(live.size(), 1U);
    std::thread remove([&] {
        expect_success(system_->run({"dpkg", "--remove", "guichet"}, 200s), "dpkg --remove");
    });
    EXPECT_TRUE(service_reaches("deactivating"));
    finish_refused(live, "late");
    remove.join();
    const std::string units[] = {"guichet.socket", "guichet-health.socket", "guichet.service"};
    for (const auto& unit : units) {
        EXPECT_NE(system_->run({"systemctl", "is-active", "--quiet", unit}).status, 0) << unit;
    }
    EXPECT_LT(connect_loopback(port_), 0) << "the players' port still listens";
    EXPECT_LT(connect_loopback(deployed->health_port), 0) << "the health port still listens";
    const auto links = system_->shell("find /etc/systemd/system -name 'guichet*' -type l");
    EXPECT_EQ(links.output, "") << "links left";
    EXPECT_FALSE(std::filesystem::exists(system_->outside("/usr/sbin/guichetd")));
    // The configuration stays until purge.
    EXPECT_TRUE(std::filesystem::exists(system_->outside("/etc/guichet/guichetd.conf")));

    expect_success(system_->run({"dpkg", "--purge", "guichet"}), "dpkg --purge");
    const auto left =
        system_->shell("ls -d /etc/guichet/guichetd.conf /var/lib/guichet /var/lib/private/guichet "
                       "/var/lib/systemd/deb-systemd-helper-enabled/*guichet* "
                       "/var/lib/systemd/deb-systemd-helper-enabled/*/*guichet* 2>/dev/null");
    EXPECT_EQ(left.output, "") << "state left";
    EXPECT_EQ(system_->run({"dpkg-query", "--show", "guichet"}).status, 1);
    EXPECT_EQ(system_->shell("cat " + reward_path).output, reward_text);
    for (const auto& unit : units) {
        EXPECT_EQ(unit_property(unit, "LoadState"), "not-found") << unit;
    }
}

} // namespace
