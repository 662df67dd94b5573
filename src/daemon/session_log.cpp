#include "session_log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// How long a line may wait for others to be written with: the journal
// dates it when it arrives.
constexpr milliseconds gather_time = 50;
// Once this much is gathered it is written at once. A pipe takes a write
// of this size whole or not at all, so lines from the daemon are never cut
// by another writer's.
constexpr std::size_t write_size = PIPE_BUF;
// How soon to try again when the log took nothing and no line comes.
constexpr milliseconds write_retry = 1000;
// The longest line: what is longer is cut, and still ends as a line.
constexpr std::size_t line_capacity = 320;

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

// Writes what the log takes at once, without waiting, and says how much
// that was. A socket takes a flag for that; a pipe or a terminal with room
// takes whole lines up to write_size (the daemon is its only writer:
// sessions never write to it). The flag O_NONBLOCK is not set instead,
// because it would change the descriptor for every process that shares it,
// the shell of a terminal among them.
std::size_t write_now(const session_log& log, const char* bytes, std::size_t size)
{
    ssize_t written = 0;
    if (log.to_socket) {
        written = send(STDERR_FILENO, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
        pollfd writable{STDERR_FILENO, POLLOUT, 0};
        if (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) {
            return 0;
        }
        std::size_t whole_lines = std::min(size, write_size);
        if (whole_lines < size) {
            const void* last = memrchr(bytes, '\n', whole_lines);
            whole_lines = last != nullptr
                              ? static_cast<std::size_t>(static_cast<const char*>(last) - bytes + 1)
                              : whole_lines;
        }
        written = write(STDERR_FILENO, bytes, whole_lines);
    }
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

// Writes as much of what is gathered as the log takes now; the rest waits.
void write_gathered(session_log& log, milliseconds now)
{
    std::size_t taken = 0;
    while (taken < log.gathered_size) {
        const std::size_t written = write_now(log, log.gathered + taken, log.gathered_size - taken);
        if (written == 0) {
            break;
        }
        taken += written;
    }
    log.gathered_size -= taken;
    std::memmove(log.gathered, log.gathered + taken, log.gathered_size);
    if (log.gathered_size > 0) {
        log.write_due = now + write_retry;
    }
}

// Adds one line to those gathered, and writes them once there are enough.
// False when there is no room for it, even after a write.
bool gather_line(session_log& log, const char* text, milliseconds now)
{
    char line[line_capacity];
    const int length =
        std::snprintf(line, sizeof line, "%s%s%s\n", log.to_journal ? "" : program_name,
                      log.to_journal ? "" : ": ", text);
    if (length <= 0) {
        return false;
    }
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
    line[size - 1] = '\n';
    if (log.gathered_size + size > sizeof log.gathered) {
        write_gathered(log, now);
    }
    if (log.gathered_size + size > sizeof log.gathered) {
        return false;
    }
    if (log.gathered_size == 0) {
        log.write_due = now + gather_time;
    }
    std::memcpy(log.gathered + log.gathered_size, line, size);
    log.gathered_size += size;
    if (log.gathered_size >= write_size) {
        write_gathered(log, now);
    }
    return true;
}

void tell_lines_lost(session_log& log, milliseconds now)
{
    if (log.lines_lost == 0) {
        return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%lu log lines lost: the log was not taking them",
                  log.lines_lost);
    if (gather_line(log, text, now)) {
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
    const milliseconds now = monotonic_now();
    // Lost lines are told before any later line, so that the log keeps
    // its order.
    tell_lines_lost(log, now);
    if (log.lines_lost > 0 || !gather_line(log, text, now)) {
        ++log.lines_lost;
        ++log.lines_lost_in_all;
    }
}

void log_last_line(session_log& log, const char* text, milliseconds patience)
{
    const milliseconds give_up = monotonic_now() + patience;
    // The drops of the last window, however short, are told too.
    sum_up_drops(log, monotonic_now());
    bool gathered = false;
    for (;;) {
        const milliseconds now = monotonic_now();
        if (!gathered) {
            tell_lines_lost(log, now);
            gathered = log.lines_lost == 0 && gather_line(log, text, now);
        }
        write_gathered(log, now);
        const milliseconds left = give_up - now;
        if ((gathered && log.gathered_size == 0) || left <= 0) {
            return;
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
    if (log.gathered_size > 0) {
        const milliseconds due = std::max<milliseconds>(0, log.write_due - now);
        wait = wait < 0 ? due : std::min(wait, due);
    }
    return wait;
}

void log_what_is_due(session_log& log, milliseconds now)
{
    if (log.drops_unlogged > 0 && now - log.drop_window_start >= drop_window) {
        sum_up_drops(log, now);
    }
    if (log.gathered_size > 0 && now >= log.write_due) {
        write_gathered(log, now);
    }
    tell_lines_lost(log, now);
}
