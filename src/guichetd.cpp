// guichetd: serves the guichet dialogue over TCP. One long-running process
// holds the listening sockets and forks one session process per connection;
// the session runs the same dialogue as the console program, on the
// connection, with a password of its own drawn from the second it started in.
//
// The daemon bounds its sessions the way daemons that speak to strangers
// before any authentication do: a cap per source address, a total cap with
// random early drop as it fills, and a deadline per session. A connection
// over a cap is closed at once, without a byte, and nothing a client sends or
// fails to send can make the daemon exit or stop accepting.

#include "connection_end.h"
#include "daemon_settings.h"
#include "login_dialogue.h"
#include "session_table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

// The fixed settings of the daemon.
constexpr const char* program_name = "guichetd";
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int max_listeners = 16;
// Connections taken from one listener before the others and the signals
// get their turn.
constexpr int accepts_per_wake = 64;
// How often the status line that systemctl shows may change.
constexpr long status_interval_ms = 1000;
// A pause in accepting when the system runs out of descriptors or memory,
// so that the daemon does not spin on a listener it cannot serve.
constexpr long accept_pause_ms = 100;
// Lines about dropped connections, at most so many a second; the rest are
// counted and summed up, so that a flood cannot make the journal the
// bottleneck.
constexpr int drop_lines_per_second = 20;

constexpr const char* usage_line =
    "Usage: guichetd [--listen ADDRESS:PORT]... [--max-sessions N] [--max-per-source N]\n"
    "                [--drop-from N] [--deadline SECONDS]\n";

constexpr const char* help_text =
    "Serves the guichet dialogue over TCP, one session process per connection.\n"
    "\n"
    "Listens on the sockets that systemd hands over, and on each --listen address.\n"
    "  --listen ADDRESS:PORT  also listen here; IPv6 as [ADDRESS]:PORT (up to 8)\n"
    "  --max-sessions N       live sessions at most, in all (default 128)\n"
    "  --max-per-source N     live sessions at most from one address (default 8)\n"
    "  --drop-from N          from N live sessions on, drop new connections at random,\n"
    "                         more often as the total fills (default 64)\n"
    "  --deadline SECONDS     end a session still running after this long (default 120)\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Each session reads flag.txt from the working directory. One journal line per\n"
    "connection gives the peer, the outcome and the duration.\n";

struct daemon_state {
    daemon_settings settings;
    int listeners[max_listeners] = {};
    int listener_count = 0;
    int signals = -1;
    session_table table;
    unsigned long served = 0;
    unsigned long dropped = 0;
    bool stopping = false;
    bool to_journal = false;
    std::timespec accept_paused_until{};
    std::timespec status_sent{};
    bool status_changed = true;
    std::timespec drop_window_start{};
    int drop_lines_in_window = 0;
    unsigned long drops_unlogged = 0;
};

// How a session process tells its outcome to the daemon: its exit status.
int session_exit_code(dialogue_outcome outcome)
{
    return static_cast<int>(outcome);
}

[[noreturn]] void fail(const char* what, const char* why)
{
    std::fprintf(stderr, "%s: %s: %s\n", program_name, what, why);
    std::exit(exit_failure);
}

std::timespec now()
{
    std::timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

long milliseconds_between(const std::timespec& from, const std::timespec& to)
{
    return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1'000'000;
}

std::timespec later_by(std::timespec time, long milliseconds)
{
    time.tv_sec += milliseconds / 1000;
    time.tv_nsec += (milliseconds % 1000) * 1'000'000;
    if (time.tv_nsec >= 1'000'000'000) {
        time.tv_sec += 1;
        time.tv_nsec -= 1'000'000'000;
    }
    return time;
}

// True when standard error is the journal, which names the program on each
// line by itself.
bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat error_status {};
    if (stream == nullptr || fstat(STDERR_FILENO, &error_status) != 0) {
        return false;
    }
    char* inode_text = nullptr;
    const unsigned long device = std::strtoul(stream, &inode_text, 10);
    if (*inode_text != ':') {
        return false;
    }
    const unsigned long inode = std::strtoul(inode_text + 1, nullptr, 10);
    return device == error_status.st_dev && inode == error_status.st_ino;
}

// Writes one line on standard error, in one write so that the lines of the
// sessions never cut into it. The journal takes the lines of a stream in the
// name of the service even from a process that has just exited, which its
// native protocol cannot promise.
void log_line(const daemon_state& state, const char* text)
{
    char line[320];
    const int length =
        std::snprintf(line, sizeof line, "%s%s%s\n", state.to_journal ? "" : program_name,
                      state.to_journal ? "" : ": ", text);
    if (length <= 0) {
        return;
    }
    // A line cut short still ends as a line.
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
    line[size - 1] = '\n';
    // A journal that cannot take the line is no reason to stop serving.
    if (write(STDERR_FILENO, line, size) < 0) {
        return;
    }
}

// One line about one connection: who, what came of it, how long it took.
// Never anything the peer typed.
void log_connection(const daemon_state& state, const peer_address& peer, const char* outcome,
                    long milliseconds)
{
    peer_text peer_name;
    format_peer(peer, peer_name);
    char text[256];
    std::snprintf(text, sizeof text, "session from %s: %s (%ld.%03ld s)", peer_name, outcome,
                  milliseconds / 1000, milliseconds % 1000);
    log_line(state, text);
}

// Dropped connections are logged one by one up to a rate; past it they are
// only counted, and the count is logged when the second is over.
void log_drop(daemon_state& state, const peer_address& peer, const char* why)
{
    const std::timespec time = now();
    if (milliseconds_between(state.drop_window_start, time) >= 1000) {
        if (state.drops_unlogged > 0) {
            char text[96];
            std::snprintf(text, sizeof text, "%lu more connections dropped in one second",
                          state.drops_unlogged);
            log_line(state, text);
        }
        state.drop_window_start = time;
        state.drop_lines_in_window = 0;
        state.drops_unlogged = 0;
    }
    if (state.drop_lines_in_window < drop_lines_per_second) {
        ++state.drop_lines_in_window;
        log_connection(state, peer, why, 0);
    } else {
        ++state.drops_unlogged;
    }
}

void send_status(daemon_state& state)
{
    sd_notifyf(0, "STATUS=%d live, %lu served, %lu dropped", state.table.live, state.served,
               state.dropped);
    state.status_sent = now();
    state.status_changed = false;
}

// Listeners

void add_listener(daemon_state& state, int fd)
{
    if (state.listener_count == max_listeners) {
        fail("listening sockets", "too many");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("listening socket", std::strerror(errno));
    }
    state.listeners[state.listener_count++] = fd;
}

void listen_on(daemon_state& state, const sockaddr_storage& address, socklen_t length)
{
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket", std::strerror(errno));
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Prompts are small writes that must leave at once; accepted
    // connections inherit this.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (address.ss_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        peer_text where;
        format_peer(peer_of(address), where);
        fail(where, std::strerror(errno));
    }
    add_listener(state, fd);
}

void open_listeners(daemon_state& state)
{
    const int passed = sd_listen_fds(1);
    if (passed < 0) {
        fail("sockets from systemd", std::strerror(-passed));
    }
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            fail("sockets from systemd", "not a listening stream socket");
        }
        add_listener(state, fd);
    }
    for (int index = 0; index < state.settings.listen_count; ++index) {
        listen_on(state, state.settings.listen_addresses[index],
                  state.settings.listen_lengths[index]);
    }
    if (state.listener_count == 0) {
        fail("nothing to listen on", "start it from its socket unit, or give --listen");
    }
}

void close_listeners(daemon_state& state)
{
    for (int index = 0; index < state.listener_count; ++index) {
        close(state.listeners[index]);
    }
    state.listener_count = 0;
}

// Signals arrive as readable data on one descriptor, between connections.
int take_signals()
{
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        fail("signals", std::strerror(errno));
    }
    const int fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        fail("signals", std::strerror(errno));
    }
    return fd;
}

// Sessions

// Runs in the forked child: the dialogue on the connection, then the exit
// that tells the daemon how it went.
[[noreturn]] void run_session(daemon_state& state, int connection)
{
    close_listeners(state);
    close(state.signals);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A peer that has gone away makes a write fail, which the dialogue
    // reports, instead of ending the session by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Sibling sessions run as the same user: none may read another's memory
    // or attach to it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The deadline: the default action of SIGALRM ends the process, which
    // the daemon reads as a session that ran out of time.
    alarm(static_cast<unsigned>(state.settings.deadline_seconds));
    if (dup2(connection, STDIN_FILENO) < 0 || dup2(connection, STDOUT_FILENO) < 0) {
        _exit(session_exit_code(dialogue_outcome::output_lost));
    }
    close(connection);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const dialogue_outcome outcome = login_dialogue(stdin, stdout, stderr);
    end_connection(STDIN_FILENO, STDOUT_FILENO);
    _exit(session_exit_code(outcome));
}

const char* refusal_reason(admission verdict)
{
    return verdict == admission::over_source_cap ? "dropped over the per-source cap"
                                                 : "dropped for load";
}

const char* outcome_of(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        switch (WEXITSTATUS(wait_status)) {
        case static_cast<int>(dialogue_outcome::refused): return "refused";
        case static_cast<int>(dialogue_outcome::granted): return "granted";
        case static_cast<int>(dialogue_outcome::reward_unreadable): return "reward unreadable";
        case static_cast<int>(dialogue_outcome::output_lost): return "output lost";
        default: return "ended with an unknown status";
        }
    }
    if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGALRM) {
        return "timed out";
    }
    return "ended by a signal";
}

// Reads the ends of the sessions that have exited, and says how many.
int reap_sessions(daemon_state& state)
{
    for (int reaped = 0;; ++reaped) {
        int wait_status = 0;
        const pid_t pid = waitpid(-1, &wait_status, WNOHANG);
        if (pid <= 0) {
            return reaped;
        }
        live_session ended;
        if (remove_session(state.table, pid, ended)) {
            ++state.served;
            state.status_changed = true;
            log_connection(state, ended.peer, outcome_of(wait_status),
                           milliseconds_between(ended.started, now()));
        }
    }
}

void start_session(daemon_state& state, int connection, const sockaddr_storage& address)
{
    const peer_address peer = peer_of(address);
    admission verdict = admit(state.table, peer, state.settings, arc4random_uniform);
    // A session that has exited counts until the daemon reads its end.
    // Before a connection is turned away, the ends are read, and it is
    // judged again on the live sessions alone.
    if (verdict != admission::admitted && reap_sessions(state) > 0) {
        verdict = admit(state.table, peer, state.settings, arc4random_uniform);
    }
    if (verdict != admission::admitted) {
        close(connection);
        ++state.dropped;
        state.status_changed = true;
        log_drop(state, peer, refusal_reason(verdict));
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        run_session(state, connection);
    }
    close(connection);
    state.status_changed = true;
    if (pid < 0) {
        ++state.dropped;
        log_drop(state, peer, "dropped for load: no process to run it");
        return;
    }
    add_session(state.table, pid, peer, now());
}

void accept_connections(daemon_state& state, int listener)
{
    for (int taken = 0; taken < accepts_per_wake; ++taken) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int connection =
            accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (connection >= 0) {
            start_session(state, connection, address);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            state.accept_paused_until = later_by(now(), accept_pause_ms);
            return;
        }
        // A connection that its client reset before it was taken, or a
        // network error that belongs to one connection: the next one may
        // do better. Anything else waits for the listener to be ready again.
        if (errno != ECONNABORTED && errno != EPROTO && errno != EPERM && errno != ENETDOWN &&
            errno != ENOPROTOOPT && errno != EHOSTDOWN && errno != ENONET &&
            errno != EHOSTUNREACH && errno != EOPNOTSUPP && errno != ENETUNREACH) {
            return;
        }
    }
}

void begin_stopping(daemon_state& state)
{
    state.stopping = true;
    close_listeners(state);
    sd_notify(0, "STOPPING=1");
    char text[96];
    std::snprintf(text, sizeof text, "stopping: %d live sessions may finish", state.table.live);
    log_line(state, text);
}

void handle_signals(daemon_state& state)
{
    signalfd_siginfo info{};
    while (read(state.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            reap_sessions(state);
        } else if (!state.stopping) {
            begin_stopping(state);
        }
    }
}

// Waits for connections, signals, or the next status line, and handles what
// came.
void serve_once(daemon_state& state)
{
    const std::timespec time = now();
    const bool accepting = milliseconds_between(state.accept_paused_until, time) >= 0;
    long timeout = -1;
    if (!accepting) {
        timeout = -milliseconds_between(state.accept_paused_until, time);
    }
    if (state.status_changed) {
        const long until_status =
            std::max(0L, status_interval_ms - milliseconds_between(state.status_sent, time));
        timeout = timeout < 0 ? until_status : std::min(timeout, until_status);
    }

    pollfd ready[max_listeners + 1];
    ready[0] = {state.signals, POLLIN, 0};
    const int listening = accepting ? state.listener_count : 0;
    for (int index = 0; index < listening; ++index) {
        ready[index + 1] = {state.listeners[index], POLLIN, 0};
    }
    if (poll(ready, static_cast<nfds_t>(listening) + 1, static_cast<int>(timeout)) < 0 &&
        errno != EINTR) {
        fail("poll", std::strerror(errno));
    }
    if ((ready[0].revents & POLLIN) != 0) {
        handle_signals(state);
    }
    for (int index = 0; index < listening && !state.stopping; ++index) {
        if ((ready[index + 1].revents & POLLIN) != 0) {
            accept_connections(state, ready[index + 1].fd);
        }
    }
    if (state.status_changed &&
        milliseconds_between(state.status_sent, now()) >= status_interval_ms) {
        send_status(state);
    }
}

// Reads the command line; exits on --help, --version or bad usage.
daemon_settings settings_from(int argc, char** argv)
{
    daemon_settings settings;
    char error[256] = {};
    switch (parse_command_line(argc, argv, settings, error)) {
    case parse_result::run: return settings;
    case parse_result::show_help:
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : exit_failure);
    case parse_result::show_version:
        std::puts("guichetd " GUICHET_VERSION);
        std::exit(std::fflush(stdout) == 0 ? 0 : exit_failure);
    case parse_result::bad_usage: break;
    }
    std::fprintf(stderr, "%s: %s\n%s", program_name, error, usage_line);
    std::exit(exit_usage);
}

} // namespace

int main(int argc, char** argv)
{
    daemon_state state;
    state.settings = settings_from(argc, argv);
    state.to_journal = stderr_is_journal();
    // The daemon holds no secret, but a session that could attach to it
    // could take over every later session.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::signal(SIGPIPE, SIG_IGN);
    open_listeners(state);
    state.signals = take_signals();

    sd_notify(0, "READY=1");
    send_status(state);
    while (!state.stopping || state.table.live > 0) {
        serve_once(state);
    }
    send_status(state);
    char text[128];
    std::snprintf(text, sizeof text, "stopped: %lu sessions served, %lu connections dropped",
                  state.served, state.dropped);
    log_line(state, text);
    return 0;
}
