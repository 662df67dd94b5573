// What the daemon says of itself: the line at start, with its listeners,
// limits and reward, and its counts, each with the plural where it belongs.

#include "daemon_summary.h"

#include "login_dialogue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct counts_case {
    const char* label;
    daemon_counts counts;
    const char* status;
    const char* stop_line;
};

// Googletest finds this overload for the parameter type and prints only the label in failure
// messages, instead of the raw bytes of the struct.
void PrintTo(const counts_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class CountsText : public testing::TestWithParam<counts_case> {};

TEST_P(CountsText, HasThePluralWhereItBelongs)
{
    // One buffer serves both calls, so the second expectation holds only if format_stop_line
    // replaces what format_counts left in it rather than appending to it.
    summary_text text;
    format_counts(GetParam().counts, text);
    EXPECT_EQ(std::string(text), GetParam().status);
    format_stop_line(GetParam().counts, text);
    EXPECT_EQ(std::string(text), GetParam().stop_line);
}

// The rows set the singular against the plural. With 1, the line says "1 live session", "1 source
// boxed" and "1 connection dropped", while 0 takes the plural like 12. The served count's noun
// appears only in the stop line. The labels become the test names, so they must stay unique and be
// letters only.
INSTANTIATE_TEST_SUITE_P(
    Table, CountsText,
    testing::Values(
        counts_case{"None",
                    {},
                    "0 live sessions, 0 served (0 granted, 0 refused), 0 dropped, 0 sources boxed",
                    "stopped: 0 sessions served (0 granted, 0 refused), 0 connections dropped"},
        counts_case{"One",
                    {.live = 1, .served = 1, .granted = 1, .refused = 0, .dropped = 1, .boxed = 1},
                    "1 live session, 1 served (1 granted, 0 refused), 1 dropped, 1 source boxed",
                    "stopped: 1 session served (1 granted, 0 refused), 1 connection dropped"},
        counts_case{"Many",
                    {.live = 2, .served = 12, .granted = 7, .refused = 4, .dropped = 2, .boxed = 3},
                    "2 live sessions, 12 served (7 granted, 4 refused), 2 dropped, 3 sources boxed",
                    "stopped: 12 sessions served (7 granted, 4 refused), 2 connections dropped"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// A listening socket on loopback, at a port the system picks.
class loopback_listener {
  public:
    // The address is zero-filled, so its port is 0 and bind takes any free port. getsockname then
    // reads back the port the system chose. EXPECT rather than ASSERT records a failed call and
    // lets construction go on.
    explicit loopback_listener(int family) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_addr = in6addr_loopback;
            length = sizeof ipv6;
        } else {
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
            ipv4.sin_family = AF_INET;
            ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof ipv4;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        // getsockname rewrites both address and length, so the port is read from the same
        // family-specific view that was bound.
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~loopback_listener() { close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor a second time.
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;
    int fd() const { return fd_; }
    // The port comes as text so the tests can splice it into the expected start line.
    std::string port() const { return std::to_string(port_); }

  private:
    int fd_;
    int port_ = 0;
};

// The version is fixed, so the expected line can spell it as a literal.
std::string start_line(const daemon_settings& settings, const listener_set& listeners,
                       int reward_problem)
{
    summary_text text;
    format_start_line("9.8.7", settings, listeners, reward_problem, text);
    return text;
}

// The defaults as they are, with the players' and the probes' addresses,
// and a reward a winner would get.
TEST(StartLine, GivesTheVersionListenersLimitsAndReward)
{
    const loopback_listener players(AF_INET);
    const loopback_listener players6(AF_INET6);
    const loopback_listener probes(AF_INET);
    listener_set listeners;
    listeners.fds[0] = players.fd();
    listeners.fds[1] = players6.fd();
    listeners.count = 2;
    listeners.health = probes.fd();
    // Default settings give the limits in the expected text, and no_failure makes the line end in
    // "reward readable".
    EXPECT_EQ(start_line({}, listeners, no_failure),
              "started: guichetd 9.8.7; players on 127.0.0.1:" + players.port() +
                  ", [::1]:" + players6.port() + "; probes on 127.0.0.1:" + probes.port() +
                  "; per address (/32, /64) 40 live, 240 a minute, 40 at once; per network "
                  "(/24, /56) 80 live, 480 a minute, 80 at once; per block (/16, /48) 160 "
                  "live, 4800 a minute, 320 at once; 1024 live in all, the fair share from 768; "
                  "deadline 120 s; penalty 10 s; reward readable");
}

// What the settings change is what the line says; a reward a winner would
// not get is said with why.
TEST(StartLine, SaysTheLimitsInForceAndWhyTheRewardIsUnreadable)
{
    // Only one players' listener is set and health is left as constructed. The expected line then
    // reads "no probe port".
    const loopback_listener players(AF_INET);
    listener_set listeners;
    listeners.fds[0] = players.fd();
    listeners.count = 1;
    daemon_settings settings;
    settings.max_per_network = 7;
    settings.rate_per_block = 9;
    // Only the per-address IPv6 prefix moves, to /60; the network and block prefixes stay /56 and
    // /48.
    settings.ipv6_prefix = 60;
    settings.max_sessions = 50;
    settings.drop_from = 30;
    settings.deadline_seconds = 9;
    // A zero penalty reads "no penalty box" rather than "penalty 0 s".
    settings.penalty_seconds = 0;
    settings.allowance_count = 2;
    // ASSERT stops the test here because the expected line lists both networks in slot order.
    ASSERT_TRUE(parse_network("10.0.0.0/8", settings.proxy_networks[0]));
    ASSERT_TRUE(parse_network("2001:db8::/32", settings.proxy_networks[1]));
    settings.proxy_network_count = 2;
    // ENOENT is rendered as its system message after "flag.txt: ", which ends the line.
    EXPECT_EQ(
        start_line(settings, listeners, ENOENT),
        "started: guichetd 9.8.7; players on 127.0.0.1:" + players.port() +
            "; no probe port; per address (/32, /60) 40 live, 240 a minute, 40 at once; "
            "per network (/24, /56) 7 live, 480 a minute, 80 at once; per block (/16, "
            "/48) 160 live, 9 a minute, 320 at once; budgets raised for 2 prefixes; 50 "
            "live in all, the fair share from 30; deadline 9 s; no penalty box; PROXY headers "
            "from 10.0.0.0/8, 2001:db8::/32; reward unreadable: flag.txt: No such file or "
            "directory");
}

} // namespace
