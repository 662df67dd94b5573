#include "session_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* program_name = "guichetd";
// Lines about dropped connections, at most so many in a window of a
// second; the rest are counted and summed up when the window is over, so
// that a flood cannot make the log the bottleneck.
constexpr int drop_lines_per_window = 20;
constexpr milliseconds drop_window = 1000;
// How soon to try again to tell of lines lost, when nothing else is logged.
constexpr milliseconds lost_lines_retry = 1000;

// True when standard error is the journal stream that JOURNAL_STREAM names.
bool stderr_is_journal(const struct stat& error_status)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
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

// Writes a whole line, or nothing, without waiting. A socket takes a flag
// for that; a pipe or a terminal that has room for a line takes it whole
// (the daemon is its only writer: sessions never write to it). The flag
// O_NONBLOCK is not set instead, because it would change the descriptor
// for every process that shares it, the shell of a terminal among them.
bool write_now(const session_log& log, const char* line, std::size_t size)
{
    if (log.to_socket) {
        return send(STDERR_FILENO, line, size, MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(size);
    }
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    if (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) {
        return false;
    }
    return write(STDERR_FILENO, line, size) == static_cast<ssize_t>(size);
}

bool write_line(session_log& log, const char* text)
{
    char line[320];
    const int length =
        std::snprintf(line, sizeof line, "%s%s%s\n", log.to_journal ? "" : program_name,
                      log.to_journal ? "" : ": ", text);
    if (length <= 0) {
        return false;
    }
    // A line cut short still ends as a line.
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
    line[size - 1] = '\n';
    return write_now(log, line, size);
}

void tell_lines_lost(session_log& log)
{
    if (log.lines_lost == 0) {
        return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%lu log lines lost: the log was not taking them",
                  log.lines_lost);
    if (write_line(log, text)) {
        log.lines_lost = 0;
    }
}

void sum_up_drops(session_log& log, milliseconds now)
{
    if (log.drops_unlogged > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%lu more connections dropped in one second",
                      log.drops_unlogged);
        log_line(log, text);
    }
    log.drop_window_start = now;
    log.drop_lines_in_window = 0;
    log.drops_unlogged = 0;
}

} // namespace

session_log open_session_log()
{
    session_log log;
    struct stat error_status {};
    if (fstat(STDERR_FILENO, &error_status) == 0) {
        log.to_journal = stderr_is_journal(error_status);
        log.to_socket = S_ISSOCK(error_status.st_mode);
    }
    return log;
}

void log_line(session_log& log, const char* text)
{
    tell_lines_lost(log);
    if (log.lines_lost > 0 || !write_line(log, text)) {
        ++log.lines_lost;
    }
}

void log_last_line(session_log& log, const char* text, milliseconds patience)
{
    const milliseconds give_up = monotonic_now() + patience;
    bool written = false;
    while (!written) {
        log_what_is_due(log, monotonic_now());
        if (log.lines_lost == 0) {
            written = write_line(log, text);
        }
        const milliseconds left = give_up - monotonic_now();
        if (written || left <= 0) {
            break;
        }
        pollfd writable{STDERR_FILENO, POLLOUT, 0};
        poll(&writable, 1, static_cast<int>(left));
    }
}

void log_connection(session_log& log, const peer_address& peer, const char* outcome,
                    const char* reason, milliseconds duration)
{
    peer_text peer_name;
    format_peer(peer, peer_name);
    char text[256];
    std::snprintf(text, sizeof text, "session from %s: %s%s%s (%lld.%03lld s)", peer_name, outcome,
                  reason != nullptr ? ": " : "", reason != nullptr ? reason : "", duration / 1000,
                  duration % 1000);
    log_line(log, text);
}

void log_drop(session_log& log, const peer_address& peer, const char* why, milliseconds now)
{
    if (now - log.drop_window_start >= drop_window) {
        sum_up_drops(log, now);
    }
    if (log.drop_lines_in_window < drop_lines_per_window) {
        ++log.drop_lines_in_window;
        log_connection(log, peer, why, nullptr, 0);
    } else {
        ++log.drops_unlogged;
    }
}

milliseconds log_wants_time_in(const session_log& log, milliseconds now)
{
    milliseconds wait = -1;
    if (log.drops_unlogged > 0) {
        wait = std::max<milliseconds>(0, log.drop_window_start + drop_window - now);
    }
    if (log.lines_lost > 0) {
        wait = wait < 0 ? lost_lines_retry : std::min(wait, lost_lines_retry);
    }
    return wait;
}

void log_what_is_due(session_log& log, milliseconds now)
{
    if (log.drops_unlogged > 0 && now - log.drop_window_start >= drop_window) {
        sum_up_drops(log, now);
    }
    tell_lines_lost(log);
}
