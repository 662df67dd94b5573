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

namespace {

constexpr const char* program_name = "guichetd";
// Lines about dropped connections, at most so many in a window of a
// second; the rest are counted and summed up when the window is over, so
// that a flood cannot make the log the bottleneck.
constexpr int drop_lines_per_window = 20;
constexpr milliseconds drop_window = 1000;
// How long an entry may wait for others to be written with: the journal
// dates it when it arrives.
constexpr milliseconds gather_time = 50;
// Once this much is gathered it is written at once. A pipe takes a write
// of this size whole or not at all, so lines from the daemon are never cut
// by another writer's.
constexpr std::size_t write_size = PIPE_BUF;
// How soon to try again when the log took nothing and no entry comes.
constexpr milliseconds write_retry = 1000;
// The longest text of a line: what is longer is cut, and still ends as a
// line. The line at start, with its listeners and limits, is the longest.
constexpr std::size_t text_capacity = 1024;
// The longest value of any other field: the peer, the source, the outcome
// and the reason are a few dozen bytes.
constexpr std::size_t field_capacity = 128;
// An entry: its text, and its fields each with its name and framing.
constexpr std::size_t entry_capacity = text_capacity + 1024;
static_assert(entry_capacity <= UINT16_MAX && entry_capacity <= log_gathered_capacity);
// The journal's socket may hold this much of the daemon's, unread, before
// it takes no more (as far as the system allows): a journal busy for a
// moment costs no entry.
constexpr int journal_send_buffer = 1 << 20;
// Entries sent by one system call, at most.
constexpr int entries_per_send = 64;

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

bool connect_journal(const session_log& log)
{
    return connect(log.fd, reinterpret_cast<const sockaddr*>(&log.journal_address),
                   sizeof log.journal_address) == 0;
}

// A datagram socket connected to the journal's, which never waits: false,
// with errno, when there is none to be had.
bool open_journal_socket(session_log& log, const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length >= sizeof log.journal_address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    log.journal_address.sun_family = AF_UNIX;
    std::memcpy(log.journal_address.sun_path, path, length + 1);
    log.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (log.fd < 0) {
        log.fd = STDERR_FILENO;
        return false;
    }
    setsockopt(log.fd, SOL_SOCKET, SO_SNDBUF, &journal_send_buffer, sizeof journal_send_buffer);
    if (!connect_journal(log)) {
        const int error = errno;
        close(log.fd);
        log.fd = STDERR_FILENO;
        errno = error;
        return false;
    }
    return true;
}

// One entry as it is built, in the log's form.
struct log_entry {
    char bytes[entry_capacity];
    std::size_t size = 0;
};

void append(log_entry& entry, const void* data, std::size_t size)
{
    const std::size_t room = sizeof entry.bytes - entry.size;
    const std::size_t taken = std::min(size, room);
    std::memcpy(entry.bytes + entry.size, data, taken);
    entry.size += taken;
}

void append_text(log_entry& entry, const char* text)
{
    append(entry, text, std::strlen(text));
}

// One field as the journal's protocol has it: NAME=value and a newline, or,
// for a value with a newline in it, NAME, a newline, the value's size in 64
// bits little-endian, the value and a newline. A value past capacity is cut.
void append_field(log_entry& entry, const char* name, const char* value, std::size_t capacity)
{
    const std::size_t size = strnlen(value, capacity);
    append_text(entry, name);
    if (std::memchr(value, '\n', size) == nullptr) {
        append(entry, "=", 1);
    } else {
        std::uint8_t size_bytes[8];
        for (unsigned index = 0; index < sizeof size_bytes; ++index) {
            size_bytes[index] = static_cast<std::uint8_t>(std::uint64_t{size} >> (8 * index));
        }
        append(entry, "\n", 1);
        append(entry, size_bytes, sizeof size_bytes);
    }
    append(entry, value, size);
    append(entry, "\n", 1);
}

// The fields of a connection's entry beside its message.
void append_connection_fields(log_entry& entry, const connection_line& line)
{
    peer_text peer;
    format_peer(line.peer, peer);
    network_text source;
    format_network(line.source, source);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%lld", line.duration);
    append_field(entry, "GUICHET_PEER", peer, field_capacity);
    append_field(entry, "GUICHET_SOURCE", source, field_capacity);
    append_field(entry, "GUICHET_OUTCOME", line.outcome, field_capacity);
    if (line.reason != nullptr) {
        append_field(entry, "GUICHET_REASON", line.reason, field_capacity);
    }
    append_field(entry, "GUICHET_DURATION_MS", duration, field_capacity);
}

// The entry of a text, with a connection's fields when there is one.
void build_entry(const session_log& log, log_priority priority, const char* text,
                 const connection_line* connection, log_entry& entry)
{
    const auto level = static_cast<unsigned>(priority);
    if (log.form == log_form::journal_fields) {
        char priority_text[4];
        std::snprintf(priority_text, sizeof priority_text, "%u", level);
        append_field(entry, "PRIORITY", priority_text, field_capacity);
        append_field(entry, "SYSLOG_IDENTIFIER", program_name, field_capacity);
        append_field(entry, "MESSAGE", text, text_capacity - 1);
        if (connection != nullptr) {
            append_connection_fields(entry, *connection);
        }
        return;
    }
    char prefix[16];
    if (log.form == log_form::priority_line) {
        std::snprintf(prefix, sizeof prefix, "<%u>", level);
    } else {
        std::snprintf(prefix, sizeof prefix, "%s: ", program_name);
    }
    append_text(entry, prefix);
    append(entry, text, strnlen(text, text_capacity - 1));
    append(entry, "\n", 1);
}

// Takes what the log has written off the front of what is gathered: whole
// entries, and the start of the next one on a stream.
void take_written(session_log& log, std::size_t written)
{
    log.gathered_size -= written;
    std::memmove(log.gathered, log.gathered + written, log.gathered_size);
    int whole = 0;
    while (whole < log.entry_count && written >= log.entry_sizes[whole]) {
        written -= log.entry_sizes[whole];
        ++whole;
    }
    log.entry_count -= whole;
    std::memmove(log.entry_sizes, log.entry_sizes + whole,
                 static_cast<std::size_t>(log.entry_count) * sizeof log.entry_sizes[0]);
    if (log.entry_count > 0) {
        log.entry_sizes[0] = static_cast<std::uint16_t>(log.entry_sizes[0] - written);
    }
}

// Writes what standard error takes at once, without waiting, and says how
// much that was. A socket takes a flag for that; a pipe or a terminal with
// room takes whole lines up to write_size (the daemon is its only writer:
// sessions never write to it). The flag O_NONBLOCK is not set instead,
// because it would change the descriptor for every process that shares it,
// the shell of a terminal among them.
std::size_t write_lines_now(const session_log& log)
{
    ssize_t written = 0;
    if (log.to_socket) {
        written = send(STDERR_FILENO, log.gathered, log.gathered_size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
        pollfd writable{STDERR_FILENO, POLLOUT, 0};
        if (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) {
            return 0;
        }
        std::size_t whole_lines = 0;
        for (int index = 0; index < log.entry_count; ++index) {
            if (whole_lines + log.entry_sizes[index] > write_size) {
                break;
            }
            whole_lines += log.entry_sizes[index];
        }
        // The first entry alone is less than write_size: this is never 0.
        written = write(STDERR_FILENO, log.gathered, whole_lines);
    }
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

// Whether a send that failed so may work later as it is: the journal busy,
// or gone for a moment.
bool send_may_work_later(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR ||
           error == ECONNREFUSED || error == ENOTCONN || error == ENOENT;
}

// Sends gathered entries to the journal's socket, one datagram each, a
// batch per system call, as many as it takes now. Says how many bytes of
// entries are done with: sent, or given up as lost when the socket will
// never take them.
std::size_t send_entries_now(session_log& log)
{
    mmsghdr messages[entries_per_send] = {};
    iovec parts[entries_per_send] = {};
    std::size_t done = 0;
    int entry = 0;
    bool reconnected = false;
    while (entry < log.entry_count) {
        const int count = std::min(entries_per_send, log.entry_count - entry);
        std::size_t at = done;
        for (int index = 0; index < count; ++index) {
            parts[index] = {log.gathered + at, log.entry_sizes[entry + index]};
            messages[index].msg_hdr.msg_iov = &parts[index];
            messages[index].msg_hdr.msg_iovlen = 1;
            at += log.entry_sizes[entry + index];
        }
        int sent =
            sendmmsg(log.fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Without sendmmsg (an old kernel, a strict system call filter), or
        // with an entry that the socket refuses: one entry a call.
        if (sent < 0 && !send_may_work_later(errno)) {
            sent =
                send(log.fd, parts[0].iov_base, parts[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0
                    ? 1
                    : -1;
        }
        if (sent > 0) {
            for (int index = 0; index < sent; ++index) {
                done += log.entry_sizes[entry++];
            }
            continue;
        }
        // The journal's socket was made anew (its service restarted
        // without the socket held for it): connect to the new one.
        if ((errno == ECONNREFUSED || errno == ENOTCONN) && !reconnected) {
            reconnected = true;
            if (connect_journal(log)) {
                continue;
            }
        }
        if (send_may_work_later(errno)) {
            break;
        }
        // An entry that the socket refuses for itself: lost, so that those
        // behind it may go.
        ++log.lines_lost;
        ++log.lines_lost_in_all;
        done += log.entry_sizes[entry++];
    }
    return done;
}

// Writes as much of what is gathered as the log takes now; the rest waits.
void write_gathered(session_log& log, milliseconds now)
{
    if (log.form == log_form::journal_fields) {
        take_written(log, send_entries_now(log));
    } else {
        for (std::size_t written = 0; log.gathered_size > 0; take_written(log, written)) {
            written = write_lines_now(log);
            if (written == 0) {
                break;
            }
        }
    }
    if (log.gathered_size > 0) {
        log.write_due = now + write_retry;
    }
}

bool has_room(const session_log& log, std::size_t size)
{
    return log.gathered_size + size <= sizeof log.gathered &&
           log.entry_count < log_entries_capacity;
}

// Adds one entry to those gathered, and writes them once there are enough.
// False when there is no room for it, even after a write.
bool gather_entry(session_log& log, log_priority priority, const char* text,
                  const connection_line* connection, milliseconds now)
{
    log_entry entry;
    build_entry(log, priority, text, connection, entry);
    if (!has_room(log, entry.size)) {
        write_gathered(log, now);
    }
    if (!has_room(log, entry.size)) {
        return false;
    }
    if (log.gathered_size == 0) {
        log.write_due = now + gather_time;
    }
    std::memcpy(log.gathered + log.gathered_size, entry.bytes, entry.size);
    log.gathered_size += entry.size;
    log.entry_sizes[log.entry_count++] = static_cast<std::uint16_t>(entry.size);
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
    std::snprintf(text, sizeof text, "%lu log line%s lost: the log was not taking them",
                  log.lines_lost, plural_ending(log.lines_lost));
    if (gather_entry(log, log_priority::warning, text, nullptr, now)) {
        log.lines_lost = 0;
    }
}

// Any entry: after the count of those lost before it, so that the log
// keeps its order; counted itself when there is no room.
void log_entry_of(session_log& log, log_priority priority, const char* text,
                  const connection_line* connection)
{
    const milliseconds now = monotonic_now();
    tell_lines_lost(log, now);
    if (log.lines_lost > 0 || !gather_entry(log, priority, text, connection, now)) {
        ++log.lines_lost;
        ++log.lines_lost_in_all;
    }
}

void sum_up_drops(session_log& log, milliseconds now)
{
    if (log.drops_unlogged > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%lu more connection%s dropped in one second",
                      log.drops_unlogged, plural_ending(log.drops_unlogged));
        log_line(log, log_priority::info, text);
    }
    log.drop_window_start = now;
    log.drop_lines_in_window = 0;
    log.drops_unlogged = 0;
}

} // namespace

session_log open_session_log(const char* journal_socket)
{
    session_log log;
    struct stat error_status {};
    if (fstat(STDERR_FILENO, &error_status) != 0) {
        return log;
    }
    log.to_socket = S_ISSOCK(error_status.st_mode);
    if (!stderr_is_journal(error_status)) {
        return log;
    }
    if (open_journal_socket(log, journal_socket)) {
        log.form = log_form::journal_fields;
        return log;
    }
    log.form = log_form::priority_line;
    char text[256];
    std::snprintf(text, sizeof text,
                  "journal socket %s: %s: lines go to standard error, without their fields",
                  journal_socket, std::strerror(errno));
    log_line(log, log_priority::warning, text);
    return log;
}

void close_session_log(session_log& log)
{
    if (log.form == log_form::journal_fields) {
        close(log.fd);
    }
    log = session_log{};
}

void log_line(session_log& log, log_priority priority, const char* text)
{
    log_entry_of(log, priority, text, nullptr);
}

void log_last_line(session_log& log, log_priority priority, const char* text, milliseconds patience)
{
    const milliseconds give_up = monotonic_now() + patience;
    // The drops of the last window, however short, are told too.
    sum_up_drops(log, monotonic_now());
    bool gathered = false;
    for (;;) {
        const milliseconds now = monotonic_now();
        if (!gathered) {
            tell_lines_lost(log, now);
            gathered = log.lines_lost == 0 && gather_entry(log, priority, text, nullptr, now);
        }
        write_gathered(log, now);
        const milliseconds left = give_up - now;
        if ((gathered && log.gathered_size == 0) || left <= 0) {
            return;
        }
        pollfd writable{log.fd, POLLOUT, 0};
        poll(&writable, 1, static_cast<int>(left));
    }
}

void log_connection(session_log& log, const connection_line& line)
{
    peer_text peer;
    format_peer(line.peer, peer);
    char text[256];
    std::snprintf(text, sizeof text, "session from %s: %s (%lld.%03lld s)", peer, line.told,
                  line.duration / 1000, line.duration % 1000);
    log_entry_of(log, log_priority::info, text, &line);
}

void log_drop(session_log& log, const connection_line& line, milliseconds now)
{
    if (now - log.drop_window_start >= drop_window) {
        sum_up_drops(log, now);
    }
    if (log.drop_lines_in_window < drop_lines_per_window) {
        ++log.drop_lines_in_window;
        log_connection(log, line);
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
