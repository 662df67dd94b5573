// The two protocols of systemd's service manager, against real sockets:
// notifications to a datagram socket that the test makes, at a path and at
// an abstract name, and the sockets that activation passes, in a child
// process that holds them where the manager would put them.

#include "service_manager.h"

#include "listeners.h"
#include "support/files.h"
#include "support/notification_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Every message must reach the manager's socket, both at a file path and at an '@' name, which is
// abstract; the process id in that name keeps runs on one machine apart.
TEST(Notification, EachMessageIsOneDatagramAtAPathOrAnAbstractName)
{
    test_support::temp_dir folder;
    const std::vector<std::string> names = {(folder.path() / "notify").string(),
                                            "@guichet-test-notify-" + std::to_string(getpid())};
    const std::vector<std::string> messages = {"READY=1", "STATUS=3 live, 10 served, 2 dropped",
                                               "STOPPING=1"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        test_support::notification_socket manager(name);
        ASSERT_TRUE(manager.bound()) << name;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        // take_manager_channel reads NOTIFY_SOCKET and must also unset it, as the next check
        // expects.
        const manager_channel channel = take_manager_channel();
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "a session would inherit it";
        for (const auto& message : messages) {
            EXPECT_TRUE(notify_manager(channel, message.c_str()));
        }
        // The messages arrive as separate datagrams, in the order they were sent and each one
        // whole.
        EXPECT_EQ(manager.received(), messages);
    }
}

// The entries of /proc/self/fd: the descriptors this process holds.
std::ptrdiff_t open_descriptors()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
}

// A daemon tells its status every second for as long as it runs: each
// notification gives back what it took.
TEST(Notification, HoldsNoDescriptorAfterwards)
{
    test_support::temp_dir folder;
    const std::string name = (folder.path() / "notify").string();
    test_support::notification_socket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    const manager_channel channel = take_manager_channel();
    // This count is taken after take_manager_channel, so whatever the channel itself holds appears
    // in both counts.
    const auto before = open_descriptors();
    constexpr std::size_t count = 200;
    std::size_t sent = 0;
    std::size_t received = 0;
    for (std::size_t index = 0; index < count; ++index) {
        sent += notify_manager(channel, "STATUS=0 live, 0 served, 0 dropped") ? 1U : 0U;
        // Read as it goes, so that the socket's queue never fills.
        received += manager.received().size();
    }
    EXPECT_EQ(sent, count);
    EXPECT_EQ(received, count);
    // After 200 sends the count is unchanged; if each send leaked even one descriptor, the count
    // would be 200 higher.
    EXPECT_EQ(open_descriptors(), before);
}

// In every row, take_manager_channel still clears the variable, and notify_manager gives false
// instead of failing the process.
TEST(Notification, NothingToSendToIsNoFailure)
{
    test_support::temp_dir folder;
    struct channel_case {
        const char* label;
        const char* value; // nullptr: unset
    };
    // This path is in a fresh folder where no socket is bound, so a send there finds nobody.
    const std::string nowhere = (folder.path() / "nobody-listens").string();
    const channel_case table[] = {
        {"Unset", nullptr},
        {"Empty", ""},
        {"PathWhereNobodyListens", nowhere.c_str()},
        {"AbstractNameNobodyHas", "@guichet-test-nobody"},
        {"LoneAt", "@"},
        {"NeitherPathNorAbstract", "vsock:2:1234"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        if (row.value == nullptr) {
            unsetenv("NOTIFY_SOCKET");
        } else {
            setenv("NOTIFY_SOCKET", row.value, 1);
        }
        const manager_channel channel = take_manager_channel();
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_FALSE(notify_manager(channel, "READY=1"));
    }
}

// What a child that was passed sockets found.
enum class socket_kind { listening, unbound_stream, datagram };
// How the child sets LISTEN_PID: to its own id, to its parent's id (the test process), left unset,
// or to a word that is not a number.
enum class listen_pid { this_process, another_process, unset, not_a_number };

struct activation_case {
    const char* label;
    listen_pid pid;
    const char* count; // LISTEN_FDS; nullptr: unset
    std::vector<socket_kind> sockets;
    // What take_passed_sockets gave for the daemon's most, and its error.
    int expected;
    std::string error;
};

// This lets gtest print a row by its label and not by its bytes.
void PrintTo(const activation_case& row, std::ostream* stream)
{
    *stream << row.label;
}

// The socket is IPv4. A listening socket is bound to loopback at port 0, so the kernel picks a
// free port. Any bind or listen failure ends the child with 90, and the parent's exit-status check
// then fails.
int make_socket(socket_kind kind)
{
    const int fd = socket(AF_INET, kind == socket_kind::datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (kind == socket_kind::listening) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 1) != 0) {
            _exit(90);
        }
    }
    return fd;
}

// In the child: the sockets on 3 and up, the variables as the row says,
// then the call. The report goes out on report_fd, far above them.
[[noreturn]] void run_activation(const activation_case& row, int report_fd)
{
    // Whatever the test process had there is not the manager's.
    for (int fd = first_passed_descriptor; fd < first_passed_descriptor + max_listeners + 2; ++fd) {
        // Descriptors are closed from the first passed one up to two past the most the daemon
        // takes, so a row's missing socket is truly not open (the NotOpen row).
        close(fd);
    }
    for (std::size_t index = 0; index < row.sockets.size(); ++index) {
        const int fd = make_socket(row.sockets[index]);
        const int target = first_passed_descriptor + static_cast<int>(index);
        // Because the lower descriptors were just closed, the new socket often lands on its target
        // already. Otherwise it is moved there with dup2 and the original is closed, and the child
        // exits with 91 if either step fails.
        if (fd != target && (dup2(fd, target) != target || close(fd) != 0)) {
            _exit(91);
        }
    }
    switch (row.pid) {
    case listen_pid::this_process: setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1); break;
    case listen_pid::another_process:
        // The parent's id is the test process, so the sockets are for another process: the
        // expected count is 0, with no error.
        setenv("LISTEN_PID", std::to_string(getppid()).c_str(), 1);
        break;
    case listen_pid::unset: unsetenv("LISTEN_PID"); break;
    case listen_pid::not_a_number: setenv("LISTEN_PID", "self", 1); break;
    }
    if (row.count != nullptr) {
        setenv("LISTEN_FDS", row.count, 1);
    } else {
        unsetenv("LISTEN_FDS");
    }
    // LISTEN_FDNAMES is set in every row, even when nothing is passed, so the check below also
    // shows whether it gets unset.
    setenv("LISTEN_FDNAMES", "players:more", 1);
    manager_error error = {};
    socket_name names[max_listeners];
    const int count = take_passed_sockets(max_listeners, names, error);
    std::string report = std::to_string(count) + "\n" + error + "\n";
    // The expected report has no "left:" lines, so take_passed_sockets must unset all three
    // variables in every row, including the rows that fail.
    for (const char* variable : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        if (std::getenv(variable) != nullptr) {
            report += std::string("left: ") + variable + "\n";
        }
    }
    // Each taken descriptor must be close-on-exec. When count is 0 or -1, this loop checks
    // nothing.
    for (int fd = first_passed_descriptor; fd < first_passed_descriptor + count; ++fd) {
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            report += "not close-on-exec: " + std::to_string(fd) + "\n";
        }
    }
    // The child exits with 0 only when the whole report reached the pipe; a short write gives 92.
    _exit(write(report_fd, report.data(), report.size()) == static_cast<ssize_t>(report.size())
              ? 0
              : 92);
}

class ActivationTest : public testing::TestWithParam<activation_case> {};

TEST_P(ActivationTest, TakesThePassedSocketsOrSaysWhyNot)
{
    const auto& row = GetParam();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // Descriptor 60 is far above the range run_activation closes and fills, so the report's
        // write end survives that loop.
        constexpr int report_fd = 60;
        if (dup2(report[1], report_fd) != report_fd) {
            _exit(93);
        }
        run_activation(row, report_fd);
    }
    // The parent drops its write end, so the read loop gets end-of-file once the child exits.
    close(report[1]);
    std::string received;
    char buffer[512];
    for (ssize_t got = 0; (got = read(report[0], buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // A failed setup in the child shows up above as an exit status of 90 to 93. Here only the
    // report is compared: the count, then the error text.
    EXPECT_EQ(received, std::to_string(row.expected) + "\n" + row.error + "\n");
}

using enum socket_kind;

// The rows "16", "17" and the TooMany error text write this number out.
static_assert(max_listeners == 16, "the rows count the daemon's most passed sockets");

// NotOpen passes a count of 1 with descriptor 3 closed; NotListening puts an unbound stream socket
// at 4; NegativeCount expects "-1" to be refused as not a number.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivationTest,
    testing::Values(
        activation_case{
            "TwoListeningSockets", listen_pid::this_process, "2", {listening, listening}, 2, ""},
        activation_case{"ForAnotherProcess", listen_pid::another_process, "1", {listening}, 0, ""},
        activation_case{"NothingPassed", listen_pid::unset, nullptr, {}, 0, ""},
        activation_case{"ZeroSockets", listen_pid::this_process, "0", {}, 0, ""},
        activation_case{"CountNotANumber",
                        listen_pid::this_process,
                        "two",
                        {listening},
                        -1,
                        "LISTEN_FDS is not a number: 'two'"},
        activation_case{"NegativeCount",
                        listen_pid::this_process,
                        "-1",
                        {},
                        -1,
                        "LISTEN_FDS is not a number: '-1'"},
        activation_case{"AsManyAsTheDaemonTakes", listen_pid::this_process, "16",
                        std::vector<socket_kind>(max_listeners, listening), max_listeners, ""},
        activation_case{"TooMany",
                        listen_pid::this_process,
                        "17",
                        {},
                        -1,
                        "17 sockets passed, at most 16 are taken"},
        activation_case{"PidNotANumber",
                        listen_pid::not_a_number,
                        "1",
                        {listening},
                        -1,
                        "LISTEN_PID is not a process: 'self'"},
        activation_case{"NotListening",
                        listen_pid::this_process,
                        "2",
                        {listening, unbound_stream},
                        -1,
                        "descriptor 4 is not a listening stream socket"},
        activation_case{"Datagram",
                        listen_pid::this_process,
                        "1",
                        {datagram},
                        -1,
                        "descriptor 3 is not a listening stream socket"},
        activation_case{"NotOpen",
                        listen_pid::this_process,
                        "1",
                        {},
                        -1,
                        "descriptor 3 is not a listening stream socket"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

} // namespace
