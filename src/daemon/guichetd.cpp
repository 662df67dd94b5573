// guichetd: serves the guichet dialogue over TCP. One long-running process
// holds the listening sockets and forks one session process per connection;
// the session runs the same dialogue as the console program, on the
// connection, with a password of its own drawn from the second it started in.
//
// The daemon bounds its sessions the way daemons that speak to strangers
// before any authentication do: a rate and a cap for each connection's
// address and for the networks around it, a total cap with a fair share of
// the table under pressure, a penalty box for those that keep going over,
// and a deadline per session. Behind a trusted load balancer, each
// connection is judged by the client address of its PROXY header, read
// first. Which connection gets a session is the admission policy's to say;
// this file carries its verdicts out. A connection over a limit is closed
// at once, without a fork or a byte, and nothing a client sends or fails to
// send can make the daemon exit or stop accepting.
//
// Its life: settings from the configuration file and the command line; on
// SIGHUP the file read and checked again, and, when it is sound, the
// program executed again in place with the sessions handed over; on
// SIGTERM the stop delay, then the live sessions' drain.

#include "admission_policy.h"
#include "config_file.h"
#include "connection_words.h"
#include "daemon_metrics.h"
#include "daemon_settings.h"
#include "daemon_summary.h"
#include "handover.h"
#include "header_wait.h"
#include "listeners.h"
#include "metrics_exposition.h"
#include "monotonic_clock.h"
#include "penalty_box.h"
#include "probe_server.h"
#include "readiness.h"
#include "service_manager.h"
#include "session_confinement.h"
#include "session_log.h"
#include "session_status.h"
#include "session_table.h"
#include "signals.h"
#include "source_budget.h"

#include "connection_end.h"
#include "login_dialogue.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The fixed settings of the daemon.
constexpr const char* program_name = "guichetd";
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
// Connections taken from one listener before the others and the signals
// get their turn. Dropping one costs far less than starting a session, so
// a flood's queue is emptied in a few of these.
constexpr int accepts_per_wake = 256;
// How often the status line that systemctl shows may change.
constexpr milliseconds status_interval = 1000;
// A pause in accepting when the system runs out of descriptors or memory,
// so that the daemon does not spin on a listener it cannot serve.
constexpr milliseconds accept_pause = 100;
// The most descriptors the daemon holds at once: a connection per entry of
// its tables (sessions, probes, connections awaiting their PROXY header),
// and room for its listeners, signals and the rest.
constexpr int most_descriptors = session_table_capacity + probe_table_size + header_wait_size + 64;
// How long the daemon, once done, waits for a log that is not taking lines.
constexpr milliseconds last_line_patience = 1000;
// A session ends by its own alarm at its deadline, or ends its connection
// within a few seconds after its verdict. One still running this long
// after its deadline has lifted its alarm or held it off (its filter
// allows alarm, for the verdict, and the return from a signal handler,
// which can block signals), which only a session doing what its dialogue
// never does can do; the daemon looks for such sessions once in a while
// and ends them.
constexpr milliseconds overdue_after_deadline = 10'000;
constexpr milliseconds overdue_look_interval = 1000;

constexpr const char* usage_line =
    "Usage: guichetd [--listen ADDRESS:PORT]... [--config FILE] [--max-sessions N]\n"
    "                [--drop-from N] [--max-per-source N] [--rate-per-source N]\n"
    "                [--burst-per-source N] [--max-per-network N] [--rate-per-network N]\n"
    "                [--burst-per-network N] [--max-per-block N] [--rate-per-block N]\n"
    "                [--burst-per-block N] [--ipv4-prefix BITS] [--ipv4-network-prefix BITS]\n"
    "                [--ipv4-block-prefix BITS] [--ipv6-prefix BITS]\n"
    "                [--ipv6-network-prefix BITS] [--ipv6-block-prefix BITS]\n"
    "                [--allowance ADDRESS/BITS=FACTOR]... [--penalty SECONDS]\n"
    "                [--deadline SECONDS] [--stop-delay SECONDS] [--health ADDRESS:PORT]\n"
    "                [--proxy-protocol-from ADDRESS/BITS]... [--silent-grace SECONDS]\n";

constexpr const char* help_text =
    "Serves the guichet dialogue over TCP, one session process per connection.\n"
    "\n"
    "Listens on the sockets that systemd hands over, and on each --listen address.\n"
    "  --listen ADDRESS:PORT  also listen here; IPv6 as [ADDRESS]:PORT, IPv6 alone\n"
    "                         (up to 8)\n"
    "  --config FILE          settings from FILE, one \"key = value\" a line, the key\n"
    "                         an option's name without its dashes; the command line\n"
    "                         wins; read again on SIGHUP, which then executes the\n"
    "                         daemon again in place, its sessions going on\n"
    "  --max-sessions N       live sessions at most, in all (default 1024)\n"
    "  --drop-from N          from N live sessions on, the fair share applies: newcomers\n"
    "                         from groups smaller than the biggest holder's come in,\n"
    "                         others are dropped at random, more often as the total\n"
    "                         fills; at the cap a smaller group's newcomer takes the\n"
    "                         place of the biggest holder's oldest session (default 768)\n"
    "A connection counts against its address, its network and its block, each\n"
    "with a cap of live sessions, a rate a minute and a burst:\n"
    "  --max-per-source N     live sessions of one address (default 40)\n"
    "  --rate-per-source N    new sessions a minute of one address (default 240)\n"
    "  --burst-per-source N   new sessions of one address at once (default 40)\n"
    "  --max-per-network N    live sessions of one network (default 80)\n"
    "  --rate-per-network N   new sessions a minute of one network (default 480)\n"
    "  --burst-per-network N  new sessions of one network at once (default 80)\n"
    "  --max-per-block N      live sessions of one block (default 160)\n"
    "  --rate-per-block N     new sessions a minute of one block (default 4800)\n"
    "  --burst-per-block N    new sessions of one block at once (default 320)\n"
    "  --ipv4-prefix BITS     the leading bits that are one IPv4 address (default 32)\n"
    "  --ipv4-network-prefix BITS\n"
    "                         those that are one IPv4 network (default 24)\n"
    "  --ipv4-block-prefix BITS\n"
    "                         those that are one IPv4 block (default 16)\n"
    "  --ipv6-prefix BITS     the leading bits that are one IPv6 address (default 64)\n"
    "  --ipv6-network-prefix BITS\n"
    "                         those that are one IPv6 network (default 56)\n"
    "  --ipv6-block-prefix BITS\n"
    "                         those that are one IPv6 block (default 48)\n"
    "  --allowance ADDRESS/BITS=FACTOR\n"
    "                         multiply every budget of the keys inside that prefix,\n"
    "                         and of those around it, by FACTOR (a venue's NAT;\n"
    "                         up to 32 of them)\n"
    "  --penalty SECONDS      a key turned away 64 times in a row is refused for so\n"
    "                         long, by its prefix, and an address that floods the\n"
    "                         probe port is refused there; 0 never (default 10)\n"
    "  --deadline SECONDS     end a session still running after this long (default 120)\n"
    "  --stop-delay SECONDS   on SIGTERM, go on taking connections for so long before\n"
    "                         the listeners close, while load balancers let this\n"
    "                         endpoint go (default 0)\n"
    "  --health ADDRESS:PORT  answer probes and scrapes here, never with a session:\n"
    "                         GET /live, GET /ready (200 when a right password would\n"
    "                         get the reward, 503 and why when not), GET /metrics;\n"
    "                         open until the daemon exits\n"
    "  --proxy-protocol-from ADDRESS/BITS\n"
    "                         connections from there begin with a PROXY protocol\n"
    "                         header (v1 or v2), whose client address counts for\n"
    "                         every limit and the log; one missing, bad or not whole\n"
    "                         within 3 s is dropped (a load balancer's; up to 16)\n"
    "  --silent-grace SECONDS accepted for older command lines; changes nothing\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Each session reads flag.txt from the working directory. One log line per\n"
    "connection gives the peer, the outcome and the duration.\n";

// The large tables, all zeros at start: the binary holds no image of them,
// and their pages stay untouched until used. Whole pages of their own, so
// that they can be kept out of the sessions.
struct alignas(4096) daemon_tables {
    session_table table;
    source_budget budget;
    penalty_box penalties;
    penalty_filter filter;
    // Addresses that flood the probe port, refused there alone.
    penalty_box probe_penalties;
    penalty_filter probe_filter;
    header_waits waits;
    probe_table probes;
    // The configuration file's text, as read at start or at a reload.
    config_text config;
};
daemon_tables tables;

// What every session confines itself with, built once: outside the pages
// kept out of the sessions, which read it.
session_confinement confinement;

// Whole pages of its own, so that it can be kept out of the sessions.
struct alignas(4096) daemon_state {
    daemon_settings settings;
    // The command line, as a reload reads it again and a restart in place
    // passes it on.
    int argc = 0;
    char** argv = nullptr;
    listener_set listeners;
    int signals = -1;
    manager_channel manager;
    session_log log;
    session_table& table = tables.table;
    source_budget& budget = tables.budget;
    penalty_box& penalties = tables.penalties;
    penalty_filter& filter = tables.filter;
    penalty_box& probe_penalties = tables.probe_penalties;
    penalty_filter& probe_filter = tables.probe_filter;
    header_waits& waits = tables.waits;
    // The kernel takes the daemon's socket filter; where it does not, the
    // box's connections are closed right after the accept.
    bool filter_taken = true;
    milliseconds lingering_looked_at = 0;
    milliseconds overdue_looked_at = 0;
    // What came of the connections so far, which the status, the stop's
    // line and /metrics say, and which goes on across a restart in place
    // (see handover_of).
    daemon_metrics metrics = {};
    // From SIGTERM on, until the exit: what readiness answers. Connections
    // are still taken until players_close_at (the stop delay), then the
    // players' listeners close; the probe port stays open to the end, so
    // liveness holds while the live sessions finish.
    bool stopping = false;
    milliseconds players_close_at = 0;
    bool players_closed = false;
    // SIGHUP came: the reload waits for the signals read with it.
    bool reload_asked = false;
    milliseconds accept_paused_until = 0;
    milliseconds status_sent = 0;
    bool status_changed = true;
    probe_table& probes = tables.probes;
    readiness ready = {};
};

daemon_counts counts_of(const daemon_state& state)
{
    const auto& ended = state.metrics.sessions_ended;
    return {.live = live_sessions(state.table),
            .served = sessions_served(state.metrics),
            .granted = ended[static_cast<int>(session_outcome::granted)],
            .refused = ended[static_cast<int>(session_outcome::refused)],
            .dropped = connections_dropped(state.metrics),
            .boxed = state.penalties.used + state.probe_penalties.used};
}

void send_status(daemon_state& state)
{
    summary_text counts;
    format_counts(counts_of(state), counts);
    char status[sizeof counts + 8];
    std::snprintf(status, sizeof status, "STATUS=%s", counts);
    notify_manager(state.manager, status);
    state.status_sent = monotonic_now();
    state.status_changed = false;
}

// What the daemon runs with, and whether a winner would get the reward:
// better said now than at the first winner, and as a warning when not.
void tell_start(daemon_state& state)
{
    const int problem = reward_file_problem();
    note_reward_problem(state.ready, problem, monotonic_now());
    summary_text text;
    format_start_line(GUICHET_VERSION, state.settings, state.listeners, problem, text);
    log_line(state.log, log_priority::notice, text);
    if (problem != no_failure) {
        char warning[160];
        std::snprintf(warning, sizeof warning, "%s: %s: a right password will get no reward",
                      failure_subject(dialogue_outcome::reward_unreadable), failure_text(problem));
        log_line(state.log, log_priority::warning, warning);
    }
}

// Sessions

// In a forked child: closes every descriptor above standard error. Nothing
// of the daemon's stays open: its listeners, its signals and above all the
// other sessions' connections, which would otherwise stay open as long as
// this child.
void close_daemon_descriptors()
{
    if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
        // Without close_range (an old kernel, a strict system call filter),
        // every number the daemon's descriptors can have: the kernel gives
        // out the lowest free one, and the daemon never holds more than its
        // sessions' connections and a few dozen of its own at once.
        const long highest = std::min(sysconf(_SC_OPEN_MAX), long{most_descriptors});
        for (long fd = STDERR_FILENO + 1; fd < highest; ++fd) {
            close(static_cast<int>(fd));
        }
    }
}

// Runs in the forked child: the dialogue on the connection, then the exit
// that tells the daemon how it went. The daemon's state is not there (see
// keep_out_of_sessions): what the session needs comes as arguments.
[[noreturn]] void run_session(int connection, int deadline_seconds)
{
    if (dup2(connection, STDIN_FILENO) < 0 || dup2(connection, STDOUT_FILENO) < 0) {
        _exit(session_exit_status({dialogue_outcome::output_lost, errno}));
    }
    close_daemon_descriptors();
    unblock_session_signals();
    // Out of the daemon's process group: a Ctrl-C meant for the daemon in a
    // terminal reaches the whole foreground group, and the sessions must
    // finish all the same.
    setpgid(0, 0);
    // The deadline: the default action of SIGALRM ends the process, which
    // the daemon reads as a session that ran out of time. (Sibling sessions
    // run as the same user: none may read another's memory or attach to
    // it. The daemon is not dumpable, and a fork keeps that.)
    alarm(static_cast<unsigned>(deadline_seconds));
    // Before a byte of the client's is read.
    if (confine_session(confinement) != 0) {
        _exit(unconfined_exit_status());
    }
    // The streams' buffers are given: the C library would otherwise take
    // them from the heap, which a confined session cannot grow. The output
    // is buffered: each turn of the dialogue goes out in one write, which
    // the session's process leaves by _exit, without a flush of its own.
    char input_buffer[4096];
    char output_buffer[1024];
    std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    const dialogue_result result = login_dialogue(stdin, stdout, nullptr);
    // The verdict is given: the deadline is over, and ending the connection
    // in order has its own bound. Standard input and output are the one
    // connection.
    alarm(0);
    end_socket_connection(STDOUT_FILENO);
    _exit(ran_into_confinement() ? refused_call_exit_status() : session_exit_status(result));
}

// The line of a connection, in the words that say what came of it.
connection_line line_of(const peer_address& peer, const network_key& source,
                        const connection_words& words, milliseconds duration)
{
    return {.peer = peer,
            .source = source,
            .outcome = words.outcome,
            .reason = words.reason[0] != '\0' ? words.reason : nullptr,
            .told = words.told,
            .duration = duration};
}

// Counts a session that has ended, and logs how.
void log_session_end(daemon_state& state, const live_session& ended, const session_report& report)
{
    const milliseconds duration = monotonic_now() - ended.started;
    count_session_end(state.metrics, report.kind, ended.state == session_state::giving_way,
                      duration);
    state.status_changed = true;
    const connection_words words = words_of_session_end(ended, report);
    log_connection(state.log, line_of(ended.peer, ended.keys.at[address_level], words, duration));
}

// Reads the ends of every child that has exited, sessions or not (as PID 1
// of a container, the daemon inherits orphans), and says how many
// sessions ended.
int reap_sessions(daemon_state& state)
{
    int reaped = 0;
    for (;;) {
        int wait_status = 0;
        const pid_t pid = waitpid(-1, &wait_status, WNOHANG);
        if (pid <= 0) {
            return reaped;
        }
        live_session ended;
        if (!remove_session(state.table, pid, ended)) {
            // An orphan handed over to the daemon as PID 1 of a container.
            continue;
        }
        ++reaped;
        close(ended.connection);
        log_session_end(state, ended, report_of(wait_status));
    }
}

int reap_for_policy(void* context)
{
    return reap_sessions(*static_cast<daemon_state*>(context));
}

const char* penalty_means(const daemon_state& state)
{
    return state.filter_taken ? "before the handshake" : "right after the accept";
}

// Takes the box's filters off every listening socket.
void detach_every_filter(const listener_set& listeners)
{
    for (int index = 0; index < listeners.count; ++index) {
        detach_penalty_filter(listeners.fds[index]);
    }
    if (listeners.health >= 0) {
        detach_penalty_filter(listeners.health);
    }
}

// Said once: the box holds all the same, by other means, and no socket
// keeps a filter that would no longer change.
void filter_refused(daemon_state& state)
{
    const int why = errno;
    state.filter_taken = false;
    detach_every_filter(state.listeners);
    char text[192];
    std::snprintf(text, sizeof text,
                  "penalty filter: %s: networks in the penalty box are refused right after the "
                  "accept instead of before the handshake",
                  std::strerror(why));
    log_line(state.log, log_priority::warning, text);
}

// Writes the penalty box to the listeners' filter, for the kernel to drop
// the connection requests of every network in it.
void refresh_penalty_filter(daemon_state& state)
{
    if (!state.filter_taken) {
        return;
    }
    build_penalty_filter(state.penalties, state.filter);
    for (int index = 0; index < state.listeners.count; ++index) {
        if (!attach_penalty_filter(state.listeners.fds[index], state.filter)) {
            filter_refused(state);
            return;
        }
    }
}

// The same for the probe port and its own box.
void refresh_probe_filter(daemon_state& state)
{
    if (!state.filter_taken || state.listeners.health < 0) {
        return;
    }
    build_penalty_filter(state.probe_penalties, state.probe_filter);
    if (!attach_penalty_filter(state.listeners.health, state.probe_filter)) {
        filter_refused(state);
    }
}

// Tries the filter once, on every listener, with nothing in the box; then
// takes it off again, until there is something to drop.
void try_penalty_filter(daemon_state& state)
{
    refresh_penalty_filter(state);
    refresh_probe_filter(state);
    detach_every_filter(state.listeners);
}

// A network boxed for connections that came through a load balancer is
// refused once their header names it: the kernel's filter sees the load
// balancer's address alone.
void put_in_box(daemon_state& state, const admission_verdict& verdict, milliseconds now,
                bool behind_proxy)
{
    const milliseconds until =
        now + static_cast<milliseconds>(state.settings.penalty_seconds) * 1000;
    if (!penalise(state.penalties, verdict.to_box, until)) {
        return;
    }
    ++state.metrics.boxings;
    refresh_penalty_filter(state);
    state.status_changed = true;
    network_text network;
    format_network(verdict.to_box, network);
    char text[192];
    std::snprintf(text, sizeof text,
                  "penalty box: %s refused %s for %d s: %d connections of this %s turned away "
                  "in a row",
                  network, behind_proxy ? "right after the PROXY header" : penalty_means(state),
                  state.settings.penalty_seconds, turned_away_before_penalty,
                  level_name(verdict.box_level));
    log_line(state.log, log_priority::info, text);
}

// Says of the penalties just over those whose connections the daemon
// refused itself, which no line told one by one.
void tell_let_out(daemon_state& state, const penalty (&released)[penalty_box_size], int count,
                  const char* where, const char* means)
{
    for (int index = 0; index < count; ++index) {
        if (released[index].refused > 0) {
            network_text network;
            format_network(released[index].network, network);
            char text[192];
            std::snprintf(text, sizeof text,
                          "penalty box: %s let out%s: %lu connection%s refused %s", network, where,
                          released[index].refused, plural_ending(released[index].refused), means);
            log_line(state.log, log_priority::info, text);
        }
    }
    if (count > 0) {
        state.status_changed = true;
    }
}

// The penalties that are over, in both boxes (at a stop, all of them).
void let_out_served(daemon_state& state, milliseconds now)
{
    penalty released[penalty_box_size];
    const int count = release_served(state.penalties, now, released);
    tell_let_out(state, released, count, "",
                 state.settings.proxy_network_count > 0
                     ? "right after the accept or the PROXY header"
                     : "right after the accept");
    if (count > 0 && !state.players_closed) {
        refresh_penalty_filter(state);
    }
    const int probe_count = release_served(state.probe_penalties, now, released);
    tell_let_out(state, released, probe_count, " of the probe port", "right after the accept");
    if (probe_count > 0) {
        refresh_probe_filter(state);
    }
}

// An address that floods the probe port is refused there for the penalty's
// time; false where no penalty is given. The probe port is for the
// monitoring alone: a warning.
bool box_probe_client(void* context, const network_key& client)
{
    daemon_state& state = *static_cast<daemon_state*>(context);
    if (state.settings.penalty_seconds == 0) {
        return false;
    }
    const milliseconds until =
        monotonic_now() + static_cast<milliseconds>(state.settings.penalty_seconds) * 1000;
    if (!penalise(state.probe_penalties, client, until)) {
        return true;
    }
    ++state.metrics.probes.boxings;
    refresh_probe_filter(state);
    state.status_changed = true;
    network_text network;
    format_network(client, network);
    char text[192];
    std::snprintf(text, sizeof text,
                  "penalty box: %s refused on the probe port %s for %d s: %d connections within "
                  "%lld s",
                  network, penalty_means(state), state.settings.penalty_seconds,
                  probe_flood_connections, static_cast<long long>(probe_flood_window / 1000));
    log_line(state.log, log_priority::warning, text);
    return true;
}

// Whether a probe connection comes from an address in the probe port's box;
// counted against its penalty when it does.
bool probe_client_refused(void* context, const peer_address& peer)
{
    daemon_state& state = *static_cast<daemon_state*>(context);
    if (state.probe_penalties.used == 0) {
        return false;
    }
    penalty* boxed = penalty_of(state.probe_penalties, peer);
    if (boxed == nullptr) {
        return false;
    }
    ++boxed->refused;
    return true;
}

// How the counts name a refusal.
drop_reason drop_reason_of(const admission_verdict& verdict)
{
    const int level = std::clamp(verdict.level, 0, level_count - 1);
    switch (verdict.reason) {
    case refusal::over_rate: return static_cast<drop_reason>(level);
    case refusal::over_cap:
        return static_cast<drop_reason>(static_cast<int>(drop_reason::address_cap) + level);
    case refusal::client_gone: return drop_reason::client_gone;
    case refusal::over_total_cap: return drop_reason::total_cap;
    case refusal::dropped_early: return drop_reason::early_drop;
    case refusal::boxed: return drop_reason::penalty_box;
    case refusal::no_room:
    case refusal::none: break;
    }
    return drop_reason::no_room;
}

// Closes a connection without a session, and counts it by why; logged
// unless words is null.
void drop_connection(daemon_state& state, int connection, const peer_address& peer,
                     const connection_words* words, drop_reason reason, milliseconds now)
{
    close(connection);
    count_drop(state.metrics, reason);
    state.status_changed = true;
    if (words != nullptr) {
        const network_key source = keys_of(peer, prefixes_of(state.settings)).at[address_level];
        log_drop(state.log, line_of(peer, source, *words, 0), now);
    }
}

// Whether the client of a connection has already closed or reset it: a
// look at what the kernel holds, without taking anything.
bool client_gone(int connection)
{
    char byte = 0;
    const ssize_t got = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Judges a connection by its source (its peer, or the client that its PROXY
// header names), and starts its session or drops it.
void start_session(daemon_state& state, int connection, const peer_address& source,
                   bool behind_proxy)
{
    // Noted before the fork: the logged duration is never shorter than
    // what the session lived.
    const milliseconds now = monotonic_now();
    newcomer arrival;
    arrival.peer = source;
    arrival.keys = keys_of(arrival.peer, prefixes_of(state.settings));
    arrival.connection = connection;
    const admission_room room{state.table, state.budget, state.penalties, state.settings,
                              state.lingering_looked_at};
    const admission_tools tools{arc4random_uniform, client_gone, tcp_session_ended, reap_for_policy,
                                &state};
    const admission_verdict verdict = judge_connection(room, arrival, now, tools);
    if (!verdict.admitted) {
        // In the box before the close: the client's next connect, once it
        // sees this one end, finds the filter in place.
        if (verdict.box) {
            put_in_box(state, verdict, now, behind_proxy);
        }
        // The box's refusals have no line each: the box's own lines say
        // how many.
        const connection_words words = words_of_refusal(verdict);
        drop_connection(state, connection, arrival.peer,
                        verdict.reason == refusal::boxed ? nullptr : &words,
                        drop_reason_of(verdict), now);
        return;
    }
    if (verdict.give_way >= 0) {
        mark_giving_way(state.table, verdict.give_way, verdict.give_way_level);
        kill(state.table.sessions[verdict.give_way].pid, SIGKILL);
    }
    const int deadline_seconds = state.settings.deadline_seconds;
    const pid_t pid = fork();
    if (pid == 0) {
        run_session(connection, deadline_seconds);
    }
    if (pid < 0) {
        const connection_words words = words_of_fork_failure();
        drop_connection(state, connection, arrival.peer, &words, drop_reason::no_process, now);
        return;
    }
    live_session session;
    session.pid = pid;
    session.peer = arrival.peer;
    session.keys = arrival.keys;
    session.started = now;
    session.connection = connection;
    add_session(state.table, session);
    ++state.metrics.sessions_started;
    state.status_changed = true;
}

// PROXY headers

// Drops a connection that waits for its header, and frees its entry.
void drop_waiting(daemon_state& state, int index, const connection_words& words, drop_reason reason,
                  milliseconds now)
{
    const header_wait& entry = state.waits.entries[index];
    drop_connection(state, entry.connection, entry.proxy, &words, reason, now);
    remove_wait(state.waits, index);
}

// Reads what a waiting connection has sent of its header; once it is
// whole, the connection is judged by the source it gives.
void read_header(daemon_state& state, int index)
{
    const header_reading reading = read_header_of(state.waits.entries[index]);
    if (reading.progress == header_progress::need_more) {
        return;
    }
    if (reading.progress == header_progress::invalid) {
        drop_waiting(state, index, words_of_header_drop(reading.why, reading.reason),
                     drop_reason::proxy_header_bad, monotonic_now());
        return;
    }
    const int connection = state.waits.entries[index].connection;
    remove_wait(state.waits, index);
    start_session(state, connection, reading.source, true);
}

// A connection from a trusted load balancer: its header is read at once if
// it is there, and waited for in the table if not. A full table makes room
// by dropping the connection that has waited longest: one that sends its
// header at once never waits long, and one that holds its entry gives way.
void await_header(daemon_state& state, int connection, const peer_address& proxy)
{
    const milliseconds now = monotonic_now();
    if (state.waits.used == header_wait_size) {
        drop_waiting(state, oldest_wait(state.waits),
                     words_of_header_drop(
                         "dropped: waited longest for its PROXY header, with no room for newcomers",
                         "header-crowded"),
                     drop_reason::proxy_header_no_room, now);
    }
    add_wait(state.waits, connection, proxy, now);
    read_header(state, state.waits.used - 1);
}

// Connections whose header is not whole by its deadline.
void drop_late_headers(daemon_state& state, milliseconds now)
{
    for (int index = state.waits.used - 1; index >= 0; --index) {
        if (now >= state.waits.entries[index].deadline) {
            char why[64];
            std::snprintf(why, sizeof why, "dropped: no whole PROXY header within %lld s",
                          header_deadline / 1000);
            drop_waiting(state, index, words_of_header_drop(why, "header-timeout"),
                         drop_reason::proxy_header_late, now);
        }
    }
}

void accept_connections(daemon_state& state, int listener)
{
    for (int taken = 0; taken < accepts_per_wake; ++taken) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int connection =
            accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (connection >= 0) {
            const peer_address peer = peer_of(address);
            // From anywhere else, nothing is read as a header.
            if (from_trusted_proxy(state.settings, peer)) {
                await_header(state, connection, peer);
            } else {
                start_session(state, connection, peer, false);
            }
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            state.accept_paused_until = monotonic_now() + accept_pause;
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

// Probes

const char* not_ready(void* context)
{
    daemon_state& state = *static_cast<daemon_state*>(context);
    return not_ready_because(state.ready, state.stopping, monotonic_now(), reward_file_problem);
}

std::size_t write_metrics(void* context, char* out, std::size_t capacity)
{
    const daemon_state& state = *static_cast<const daemon_state*>(context);
    const metrics_gauges gauges{
        .version = GUICHET_VERSION,
        .live_sessions = live_sessions(state.table),
        .session_processes = state.table.entries,
        .max_sessions = state.settings.max_sessions,
        .boxed_networks = state.penalties.used,
        .boxed_probe_clients = state.probe_penalties.used,
        .log_lines_lost = state.log.lines_lost_in_all,
    };
    return write_exposition(state.metrics, gauges, {out, capacity});
}

probe_answers answers_of(daemon_state& state)
{
    return {not_ready, write_metrics, &state};
}

// Sessions that held their alarm off

void end_overdue(pid_t session)
{
    kill(session, SIGKILL);
}

void end_overdue_sessions(daemon_state& state, milliseconds now)
{
    if (now - state.overdue_looked_at < overdue_look_interval) {
        return;
    }
    state.overdue_looked_at = now;
    const milliseconds deadline =
        static_cast<milliseconds>(state.settings.deadline_seconds) * 1000 + overdue_after_deadline;
    if (mark_overdue_sessions(state.table, now - deadline, end_overdue) > 0) {
        state.status_changed = true;
    }
}

// Stopping, reloading and other signals

// The players' listeners close; connections that arrive later are refused,
// or wait in the socket unit's queue for the next daemon.
void close_players(daemon_state& state)
{
    // The socket unit keeps its socket for the next daemon: without the
    // penalties of this one.
    for (int index = 0; index < state.listeners.count; ++index) {
        detach_penalty_filter(state.listeners.fds[index]);
    }
    close_player_listeners(state.listeners);
    state.players_closed = true;
    let_out_served(state, std::numeric_limits<milliseconds>::max());
    if (state.settings.stop_delay_seconds > 0) {
        char text[128];
        const int live = live_sessions(state.table);
        std::snprintf(text, sizeof text,
                      "stopping: the listeners are closed; %d live session%s may finish", live,
                      plural_ending(static_cast<unsigned long>(live)));
        log_line(state.log, log_priority::notice, text);
    }
}

// SIGTERM or SIGINT: the manager and the log hear it at once. New
// connections are still taken for the stop delay, since a load balancer
// takes a few seconds to stop sending them to an endpoint that goes; then
// the players' listeners close and the live sessions finish.
void begin_stopping(daemon_state& state)
{
    state.stopping = true;
    const int delay = state.settings.stop_delay_seconds;
    state.players_close_at = monotonic_now() + static_cast<milliseconds>(delay) * 1000;
    notify_manager(state.manager, "STOPPING=1");
    char text[160];
    const int live = live_sessions(state.table);
    const int length = std::snprintf(text, sizeof text, "stopping: %d live session%s may finish",
                                     live, plural_ending(static_cast<unsigned long>(live)));
    if (delay > 0 && length > 0) {
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                      "; new connections are taken for %d s more", delay);
    }
    log_line(state.log, log_priority::notice, text);
    if (delay == 0) {
        close_players(state);
    }
}

// SIGUSR1 and SIGUSR2 change nothing; they say how things stand.
void tell_counts(daemon_state& state, unsigned signal_number)
{
    summary_text counts;
    format_counts(counts_of(state), counts);
    char text[sizeof counts + 32];
    std::snprintf(text, sizeof text, "SIG%s: nothing to do; %s",
                  sigabbrev_np(static_cast<int>(signal_number)), counts);
    log_line(state.log, log_priority::info, text);
}

handover_state handover_of(daemon_state& state)
{
    handover_state handed{tables.config,   state.manager,      state.listeners, state.table,
                          state.penalties, state.filter_taken, tables.waits};
    // The counts go on by their names in the record.
    named_count counts[named_count_total];
    name_counts(state.metrics, counts);
    static_assert(named_count_total <= most_handed_counts);
    for (const named_count& count : counts) {
        handed.counts[handed.count_count++] = {count.name, count.value};
    }
    return handed;
}

// Whether two settings listen on the same addresses: the sockets are kept
// across a reload, and a change of them waits for the next start.
bool same_listeners(const daemon_settings& left, const daemon_settings& right)
{
    return left.listen_count == right.listen_count && left.health_length == right.health_length &&
           std::memcmp(left.listen_addresses, right.listen_addresses,
                       sizeof left.listen_addresses) == 0 &&
           std::memcmp(&left.health_address, &right.health_address, sizeof left.health_address) ==
               0;
}

// SIGHUP: the configuration file is read and checked again. A file with an
// error is refused whole and the settings in force stay. A sound one is
// applied by executing the program again in place, which also brings in a
// program that an upgrade put in its path: same process, same sockets,
// same sessions, which go on and are logged by the new image. When that
// exec fails, this image serves on as it was.
void reload(daemon_state& state)
{
    notify_reloading(state.manager);
    daemon_settings checked;
    char error[256] = {};
    if (load_settings(state.argc, state.argv, checked, tables.config, false, error) !=
        parse_result::run) {
        char text[320];
        std::snprintf(text, sizeof text, "reload refused: %s; the settings in force stay", error);
        log_line(state.log, log_priority::warning, text);
        notify_manager(state.manager, "READY=1");
        return;
    }
    if (!same_listeners(checked, state.settings)) {
        log_line(state.log, log_priority::warning,
                 "reload: the listening sockets stay as they are; a change of listen "
                 "or health takes a restart");
    }
    // Its own path when it was started by one, so that an upgraded program
    // takes over; else the program this process runs.
    const char* program = state.argv[0][0] == '/' ? state.argv[0] : "/proc/self/exe";
    char text[320];
    const auto sessions = static_cast<unsigned long>(state.table.entries);
    std::snprintf(text, sizeof text,
                  "reload: %s%sexecuting %s again in place, with %lu live session%s",
                  checked.config_path != nullptr ? checked.config_path : "",
                  checked.config_path != nullptr ? " is sound; " : "", program, sessions,
                  plural_ending(sessions));
    log_last_line(state.log, log_priority::notice, text, last_line_patience);
    handover_error why = {};
    restart_in_place(program, state.argv, handover_of(state), why);
    std::snprintf(text, sizeof text, "reload: cannot execute %s; serving on as before", why);
    log_line(state.log, log_priority::warning, text);
    notify_manager(state.manager, "READY=1");
}

void handle_signals(daemon_state& state)
{
    signalfd_siginfo info{};
    while (read(state.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            reap_sessions(state);
        } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
            if (!state.stopping) {
                begin_stopping(state);
            }
        } else if (info.ssi_signo == SIGHUP && state.stopping) {
            log_line(state.log, log_priority::notice, "SIGHUP: stopping; nothing is reloaded");
        } else if (info.ssi_signo == SIGHUP) {
            state.reload_asked = true;
        } else {
            tell_counts(state, info.ssi_signo);
        }
    }
}

// The loop

// How long the loop may wait for connections and signals before it has
// something of its own to do; -1 for as long as it takes.
int wait_limit(const daemon_state& state, milliseconds now)
{
    milliseconds wait = log_wants_time_in(state.log, now);
    const auto sooner = [&wait](milliseconds other) {
        wait = wait < 0 ? other : std::min(wait, other);
    };
    if (now < state.accept_paused_until) {
        sooner(state.accept_paused_until - now);
    }
    if (state.status_changed) {
        sooner(std::max<milliseconds>(0, state.status_sent + status_interval - now));
    }
    for (const penalty_box* box : {&state.penalties, &state.probe_penalties}) {
        const milliseconds release = next_release(*box);
        if (release != 0) {
            sooner(std::max<milliseconds>(0, release - now));
        }
    }
    if (state.stopping && !state.players_closed) {
        sooner(std::max<milliseconds>(0, state.players_close_at - now));
    }
    const milliseconds probe_deadline = probe_wants_time_in(state.probes, now);
    if (probe_deadline >= 0) {
        sooner(probe_deadline);
    }
    const milliseconds header_due = next_header_deadline(state.waits);
    if (header_due != 0) {
        sooner(std::max<milliseconds>(0, header_due - now));
    }
    if (state.table.entries > 0) {
        sooner(std::max<milliseconds>(0, state.overdue_looked_at + overdue_look_interval - now));
    }
    return static_cast<int>(wait);
}

// Waits for connections, signals, probes, headers, or something of its own
// to do, and handles what came. The probes' connections are carried on
// before new ones are taken, so that a request that has come is answered
// before any newcomer can take its place.
void serve_once(daemon_state& state)
{
    const milliseconds now = monotonic_now();
    const bool accepting = now >= state.accept_paused_until;
    constexpr int listeners_at = 2;
    pollfd ready[listeners_at + max_listeners + header_wait_size + probe_table_size];
    ready[0] = {state.signals, POLLIN, 0};
    // The probe port, when there is one; -1 is left alone by poll.
    ready[1] = {accepting ? state.listeners.health : -1, POLLIN, 0};
    const int listening = accepting ? state.listeners.count : 0;
    for (int index = 0; index < listening; ++index) {
        ready[listeners_at + index] = {state.listeners.fds[index], POLLIN, 0};
    }
    pollfd* const headers = ready + listeners_at + listening;
    const int waiting = state.waits.used;
    for (int index = 0; index < waiting; ++index) {
        headers[index] = {state.waits.entries[index].connection, POLLIN, 0};
    }
    const int probes_at = listeners_at + listening + waiting;
    const int probing = probe_poll_set(state.probes, ready + probes_at);
    const auto polled = static_cast<nfds_t>(probes_at) + static_cast<nfds_t>(probing);
    if (poll(ready, polled, wait_limit(state, now)) < 0 && errno != EINTR) {
        char text[96];
        std::snprintf(text, sizeof text, "poll: %s", std::strerror(errno));
        log_last_line(state.log, log_priority::error, text, last_line_patience);
        std::exit(exit_failure);
    }
    if ((ready[0].revents & POLLIN) != 0) {
        handle_signals(state);
    }
    if (state.reload_asked && !state.stopping) {
        state.reload_asked = false;
        reload(state);
    }
    // Probes are answered while the sessions drain too.
    const probe_answers answers = answers_of(state);
    const probe_guard guard{probe_client_refused, box_probe_client, &state};
    serve_probe_connections(state.probes, ready + probes_at, monotonic_now(), answers,
                            state.metrics.probes);
    if ((ready[1].revents & POLLIN) != 0 &&
        !accept_probes(state.probes, state.listeners.health, monotonic_now(), answers, guard,
                       state.metrics.probes)) {
        state.accept_paused_until = monotonic_now() + accept_pause;
    }
    // Before any connection is accepted, while the table holds what was
    // polled; from the last down, since a freed entry takes the last one.
    // Those accepted before the listeners closed are read to the end.
    for (int index = waiting - 1; index >= 0; --index) {
        if (headers[index].revents != 0) {
            read_header(state, index);
        }
    }
    for (int index = 0; index < listening && !state.players_closed; ++index) {
        if ((ready[listeners_at + index].revents & POLLIN) != 0) {
            accept_connections(state, ready[listeners_at + index].fd);
        }
    }
    const milliseconds later = monotonic_now();
    if (state.stopping && !state.players_closed && later >= state.players_close_at) {
        close_players(state);
    }
    drop_late_headers(state, later);
    end_overdue_sessions(state, later);
    let_out_served(state, later);
    log_what_is_due(state.log, later);
    if (state.status_changed && later - state.status_sent >= status_interval) {
        send_status(state);
    }
}

// Keeps the daemon's state out of every process it forks. No session
// needs it, and it costs them all: a fork copies the mapping of each
// page of it in use, an exit undoes it, and each write of the daemon to a
// page still shared with a live session copies the whole page. Nor does a
// session hold the addresses of the other sessions' clients. Where the
// pages are larger than the state's alignment this fails, and sessions
// only cost a little more.
void keep_out_of_sessions(daemon_state& state)
{
    madvise(&state, sizeof state, MADV_DONTFORK);
    madvise(&tables, sizeof tables, MADV_DONTFORK);
}

// Prepares the confinement of every session, and tries it once in a
// process of its own: a daemon that cannot confine its sessions serves none.
void confine_sessions_or_exit(daemon_state& state)
{
    int problem = prepare_confined_sessions(confinement);
    if (problem == 0) {
        problem = try_confinement(confinement);
    }
    if (problem != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "session confinement: %s: no session could be served",
                      std::strerror(problem));
        log_last_line(state.log, log_priority::error, text, last_line_patience);
        std::exit(exit_failure);
    }
}

// Reads the configuration file and the command line; exits on --help,
// --version or bad usage. After a restart in place, the file's text is the
// one that the image before checked.
daemon_settings settings_from(int argc, char** argv, int handover)
{
    daemon_settings settings;
    char error[256] = {};
    const bool handed = handover >= 0 && read_handed_config(handover, tables.config);
    parse_result result = load_settings(argc, argv, settings, tables.config, handed, error);
    if (result == parse_result::bad_file && handover >= 0) {
        // Sound to the program before, not to this one: the sessions it
        // handed over go on under the command line's settings alone.
        std::fprintf(stderr, "%s: %s; the command line's settings alone apply\n", program_name,
                     error);
        settings = daemon_settings{};
        result = parse_command_line(argc, argv, settings, error);
    }
    switch (result) {
    case parse_result::run: return settings;
    case parse_result::show_help:
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : exit_failure);
    case parse_result::show_version:
        std::puts("guichetd " GUICHET_VERSION);
        std::exit(std::fflush(stdout) == 0 ? 0 : exit_failure);
    case parse_result::bad_file:
        std::fprintf(stderr, "%s: %s\n", program_name, error);
        std::exit(exit_usage);
    case parse_result::bad_usage: break;
    }
    std::fprintf(stderr, "%s: %s\n%s", program_name, error, usage_line);
    std::exit(exit_usage);
}

// A start of the daemon's own: its listeners opened, the penalty filter tried.
void start_afresh(daemon_state& state)
{
    state.listeners = open_listeners(state.settings);
    tell_start(state);
    // A daemon that was killed may have left its penalties on the socket
    // unit's sockets.
    detach_every_filter(state.listeners);
    if (state.settings.penalty_seconds > 0) {
        try_penalty_filter(state);
    }
    if (state.settings.silent_grace_given) {
        log_line(state.log, log_priority::info,
                 "--silent-grace changes nothing any more: under pressure sessions "
                 "give way by the fair share of the table, whatever their client does");
    }
}

// After a restart in place: the listeners, sessions, penalties and counts
// of the image before, whose sessions that ended meanwhile are reaped now;
// then the start line, with the limits now in force.
void take_over_from(daemon_state& state, int record)
{
    int left_out = 0;
    handover_error why = {};
    if (!take_over(record, handover_of(state), prefixes_of(state.settings), left_out, why)) {
        log_last_line(state.log, log_priority::error, why, last_line_patience);
        std::exit(exit_failure);
    }
    // The probe port's box starts empty: it holds the floods of the last
    // second, which come back at once if they go on.
    if (state.listeners.health >= 0) {
        detach_penalty_filter(state.listeners.health);
    }
    if (state.filter_taken) {
        refresh_penalty_filter(state);
    }
    summary_text counts;
    format_counts(counts_of(state), counts);
    char text[sizeof counts + 96];
    const auto taken = static_cast<unsigned long>(state.table.entries);
    std::snprintf(text, sizeof text,
                  "reloaded: guichetd " GUICHET_VERSION " took over %lu live session%s; %s", taken,
                  plural_ending(taken), counts);
    log_line(state.log, log_priority::notice, text);
    if (left_out > 0) {
        std::snprintf(text, sizeof text,
                      "reloaded: %d handed connections were not this process's, and were left out",
                      left_out);
        log_line(state.log, log_priority::warning, text);
    }
    tell_start(state);
    reap_sessions(state);
}

} // namespace

int main(int argc, char** argv)
{
    // Static, and constant-initialised: no guard of the C++ runtime comes
    // with it. Its large tables are apart, as zeros (see daemon_tables).
    static daemon_state state;
    keep_out_of_sessions(state);
    // Set when an earlier image of this daemon executed it in place.
    const int handover = take_handover();
    state.settings = settings_from(argc, argv, handover);
    state.argc = argc;
    state.argv = argv;
    state.log = open_session_log();
    state.manager = take_manager_channel();
    // The daemon holds no secret, but a session that could attach to it
    // could take over every later session. Its sessions inherit it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    state.signals = take_daemon_signals();
    confine_sessions_or_exit(state);
    state.budget.hash_key = (static_cast<std::uint64_t>(arc4random()) << 32U) | arc4random();
    state.table.hash_key = (static_cast<std::uint64_t>(arc4random()) << 32U) | arc4random();
    if (handover >= 0) {
        take_over_from(state, handover);
    } else {
        start_afresh(state);
    }

    notify_manager(state.manager, "READY=1");
    send_status(state);
    while (!state.players_closed || state.table.entries > 0 || state.waits.used > 0) {
        serve_once(state);
    }
    send_status(state);
    summary_text text;
    format_stop_line(counts_of(state), text);
    log_last_line(state.log, log_priority::notice, text, last_line_patience);
    return 0;
}
