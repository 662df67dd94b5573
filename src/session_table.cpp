/*
 * Keeps the daemon's live sessions in a fixed array whose first `live` entries are in use, and
 * decides whether a new connection gets one. peer_of folds IPv4-mapped IPv6 addresses into plain
 * IPv4, so same_source counts both forms as one source; the port is kept only for format_peer.
 * admit checks the total cap, then the per-source cap, then draws for an early drop. add_session
 * writes at index `live` without a bound check, so it must follow an admitted verdict.
 */
#include "session_table.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

// The first 12 bytes of an IPv6 address that carries an IPv4 one, ::ffff:a.b.c.d.
constexpr std::uint8_t ipv4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::size_t address_size(sa_family_t family)
{
    return family == AF_INET ? 4 : 16;
}

// Counts by address alone: two sessions from one host on different ports both count.
int sessions_from(const session_table& table, const peer_address& peer)
{
    int count = 0;
    for (int index = 0; index < table.live; ++index) {
        count += same_source(table.sessions[index].peer, peer) ? 1 : 0;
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

bool same_source(const peer_address& left, const peer_address& right)
{
    return left.family == right.family &&
           std::memcmp(left.bytes, right.bytes, address_size(left.family)) == 0;
}

void format_peer(const peer_address& peer, peer_text& text)
{
    // Any other family is shown as "?" with its port.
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

admission admit(const session_table& table, const peer_address& peer,
                const daemon_settings& settings, uniform_draw draw)
{
    if (table.live >= settings.max_sessions) {
        return admission::over_total_cap;
    }
    if (sessions_from(table, peer) >= settings.max_per_source) {
        return admission::over_source_cap;
    }
    if (table.live >= settings.drop_from) {
        // With max_sessions 10 and drop_from 4, span is 7: at 4 live, a draw below 1 drops (1 in
        // 7); at 9 live, a draw below 6 drops (6 in 7).
        const auto span =
            static_cast<std::uint32_t>(settings.max_sessions - settings.drop_from + 1);
        const auto above = static_cast<std::uint32_t>(table.live - settings.drop_from + 1);
        if (draw(span) < above) {
            return admission::dropped_early;
        }
    }
    return admission::admitted;
}

void add_session(session_table& table, pid_t pid, const peer_address& peer,
                 const std::timespec& started)
{
    table.sessions[table.live++] = live_session{pid, peer, started};
}

bool remove_session(session_table& table, pid_t pid, live_session& ended)
{
    for (int index = 0; index < table.live; ++index) {
        if (table.sessions[index].pid == pid) {
            ended = table.sessions[index];
            // The order of the table does not matter: the last one fills the gap.
            table.sessions[index] = table.sessions[--table.live];
            return true;
        }
    }
    return false;
}
