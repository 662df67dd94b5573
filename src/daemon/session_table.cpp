#include "session_table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>

namespace {

constexpr std::uint8_t ipv4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int sessions_from(const session_table& table, const source_key& source)
{
    int count = 0;
    for (int index = 0; index < table.entries; ++index) {
        const live_session& session = table.sessions[index];
        count += !session.giving_way && same_source(session.source, source) ? 1 : 0;
    }
    return count;
}

} // namespace

peer_address peer_of(const sockaddr_storage& address)
{
    peer_address peer;
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        peer.family = AF_INET;
        std::memcpy(peer.bytes, &ipv4.sin_addr, 4);
        peer.port = ipv4.sin_port;
    } else if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv6.sin6_addr);
        peer.port = ipv6.sin6_port;
        if (std::memcmp(bytes, ipv4_mapped_prefix, sizeof ipv4_mapped_prefix) == 0) {
            peer.family = AF_INET;
            std::memcpy(peer.bytes, bytes + sizeof ipv4_mapped_prefix, 4);
        } else {
            peer.family = AF_INET6;
            std::memcpy(peer.bytes, bytes, 16);
        }
    }
    return peer;
}

void format_peer(const peer_address& peer, peer_text& text)
{
    char address[INET6_ADDRSTRLEN] = "?";
    if (peer.family == AF_INET || peer.family == AF_INET6) {
        inet_ntop(peer.family, peer.bytes, address, sizeof address);
    }
    const auto port = static_cast<unsigned>(ntohs(peer.port));
    if (peer.family == AF_INET6) {
        std::snprintf(text, sizeof text, "[%s]:%u", address, port);
    } else {
        std::snprintf(text, sizeof text, "%s:%u", address, port);
    }
}

source_key source_of(const peer_address& peer, int ipv4_prefix, int ipv6_prefix)
{
    source_key source;
    source.family = peer.family;
    const int bits = peer.family == AF_INET    ? ipv4_prefix
                     : peer.family == AF_INET6 ? ipv6_prefix
                                               : 0;
    const int whole_bytes = bits / 8;
    std::memcpy(source.bytes, peer.bytes, static_cast<std::size_t>(whole_bytes));
    if (bits % 8 != 0) {
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
        source.bytes[whole_bytes] = peer.bytes[whole_bytes] & mask;
    }
    return source;
}

bool same_source(const source_key& left, const source_key& right)
{
    return left.family == right.family && std::memcmp(left.bytes, right.bytes, 16) == 0;
}

int live_sessions(const session_table& table)
{
    return table.entries - table.giving_way;
}

admission admit(const session_table& table, const source_key& source,
                const daemon_settings& settings, uniform_draw draw, finished_count finished)
{
    if (sessions_from(table, source) >= settings.max_per_source) {
        return admission::over_source_cap;
    }
    const int live = live_sessions(table);
    if (live >= settings.max_sessions || table.entries == session_table_capacity) {
        return admission::over_total_cap;
    }
    if (live >= settings.drop_from) {
        const auto span =
            static_cast<std::uint32_t>(settings.max_sessions - settings.drop_from + 1);
        const std::uint32_t drawn = draw(span);
        const auto dropped_at = [&settings, drawn](int sessions) {
            return sessions >= settings.drop_from &&
                   drawn < static_cast<std::uint32_t>(sessions - settings.drop_from + 1);
        };
        if (dropped_at(live) && dropped_at(live - finished(table))) {
            return admission::dropped_early;
        }
    }
    return admission::admitted;
}

int finished_sessions(const session_table& table)
{
    // One poll for many connections; poll leaves a negative descriptor
    // alone, and tells a hang-up whatever was asked.
    constexpr int batch = 64;
    int finished = 0;
    for (int first = 0; first < table.entries; first += batch) {
        pollfd connections[batch];
        const int count = std::min(batch, table.entries - first);
        for (int index = 0; index < count; ++index) {
            const live_session& session = table.sessions[first + index];
            connections[index] = {session.giving_way ? -1 : session.connection, 0, 0};
        }
        if (poll(connections, static_cast<nfds_t>(count), 0) <= 0) {
            continue;
        }
        for (int index = 0; index < count; ++index) {
            finished += (connections[index].revents & POLLHUP) != 0 ? 1 : 0;
        }
    }
    return finished;
}

int longest_silent(const session_table& table, const source_key& source, milliseconds grace,
                   silence_probe probe)
{
    if (table.entries == session_table_capacity) {
        return no_silent_session;
    }
    int chosen = no_silent_session;
    milliseconds longest = grace;
    for (int index = 0; index < table.entries; ++index) {
        const live_session& session = table.sessions[index];
        if (session.giving_way || session.connection < 0) {
            continue;
        }
        const milliseconds silent = probe(session.connection);
        if (silent >= 0 && same_source(session.source, source)) {
            return own_session_silent;
        }
        if (silent > longest) {
            longest = silent;
            chosen = index;
        }
    }
    return chosen;
}

bool has_silent_session(const session_table& table, const source_key& source,
                        milliseconds longer_than, silence_probe probe)
{
    for (int index = 0; index < table.entries; ++index) {
        const live_session& session = table.sessions[index];
        if (!session.giving_way && session.connection >= 0 && same_source(session.source, source) &&
            probe(session.connection) > longer_than) {
            return true;
        }
    }
    return false;
}

milliseconds tcp_silence(int connection)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return -1;
    }
    // Both count back from now: a byte received after the last one sent
    // means that the client has answered, and the session is at work.
    if (info.tcpi_last_data_recv < info.tcpi_last_data_sent) {
        return -1;
    }
    return info.tcpi_last_data_sent;
}

void add_session(session_table& table, const live_session& session)
{
    table.sessions[table.entries++] = session;
}

void mark_giving_way(session_table& table, int index)
{
    table.sessions[index].giving_way = true;
    ++table.giving_way;
}

bool remove_session(session_table& table, pid_t pid, live_session& ended)
{
    for (int index = 0; index < table.entries; ++index) {
        if (table.sessions[index].pid == pid) {
            ended = table.sessions[index];
            table.giving_way -= ended.giving_way ? 1 : 0;
            // The order of the table does not matter: the last one fills the gap.
            table.sessions[index] = table.sessions[--table.entries];
            return true;
        }
    }
    return false;
}
