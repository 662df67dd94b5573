#include "header_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>

namespace {

// A connection that ends before its header is whole.
header_reading dropped(const char* why)
{
    header_reading reading;
    reading.progress = header_progress::invalid;
    reading.reason = "header-closed";
    std::snprintf(reading.why, sizeof reading.why, "%s", why);
    return reading;
}

} // namespace

header_wait& add_wait(header_waits& waits, int connection, const peer_address& proxy,
                      milliseconds now)
{
    header_wait& entry = waits.entries[waits.used++];
    entry.connection = connection;
    entry.proxy = proxy;
    entry.deadline = now + header_deadline;
    entry.taken = 0;
    return entry;
}

void remove_wait(header_waits& waits, int index)
{
    header_wait& last = waits.entries[--waits.used];
    header_wait& freed = waits.entries[index];
    if (&freed != &last) {
        // What was taken of the last one's header, and nothing past it.
        freed.connection = last.connection;
        freed.proxy = last.proxy;
        freed.deadline = last.deadline;
        freed.taken = last.taken;
        std::copy(last.bytes, last.bytes + last.taken, freed.bytes);
    }
}

int oldest_wait(const header_waits& waits)
{
    int oldest = -1;
    for (int index = 0; index < waits.used; ++index) {
        if (oldest < 0 || waits.entries[index].deadline < waits.entries[oldest].deadline) {
            oldest = index;
        }
    }
    return oldest;
}

milliseconds next_header_deadline(const header_waits& waits)
{
    const int oldest = oldest_wait(waits);
    return oldest < 0 ? 0 : waits.entries[oldest].deadline;
}

header_reading read_header_of(header_wait& entry)
{
    // A look first: what the kernel holds may go on past the header, into
    // the dialogue, which must stay there.
    const std::size_t room = sizeof entry.bytes - entry.taken;
    const ssize_t seen =
        recv(entry.connection, entry.bytes + entry.taken, room, MSG_PEEK | MSG_DONTWAIT);
    if (seen == 0) {
        return dropped("dropped: closed before a whole PROXY header");
    }
    if (seen < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                   ? header_reading{}
                   : dropped("dropped: reset before a whole PROXY header");
    }
    const auto given = static_cast<std::size_t>(entry.taken) + static_cast<std::size_t>(seen);
    const proxy_header header = read_proxy_header(entry.bytes, given);
    if (header.progress == header_progress::invalid) {
        header_reading reading;
        reading.progress = header_progress::invalid;
        reading.reason = "bad-header";
        std::snprintf(reading.why, sizeof reading.why, "dropped: bad PROXY header: %s", header.why);
        return reading;
    }
    // Then exactly the bytes that belong to the header: all that was seen
    // while it goes on past them, up to its end once it is whole.
    const std::size_t wanted = header.progress == header_progress::done
                                   ? header.length - entry.taken
                                   : static_cast<std::size_t>(seen);
    const ssize_t got = recv(entry.connection, entry.bytes + entry.taken, wanted, MSG_DONTWAIT);
    if (got <= 0) {
        return got == 0 ? dropped("dropped: closed before a whole PROXY header")
                        : dropped("dropped: reset before a whole PROXY header");
    }
    entry.taken = static_cast<std::uint16_t>(entry.taken + got);
    header_reading reading;
    if (header.progress == header_progress::done && entry.taken == header.length) {
        reading.progress = header_progress::done;
        reading.source = header.relayed ? header.source : entry.proxy;
    }
    return reading;
}
