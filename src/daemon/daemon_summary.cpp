/*
 * Turns the daemon's settings, listening sockets and counts into one line each: the start line,
 * the status counts and the stop line. Each part is first written into a fixed buffer of its own
 * by snprintf, then the parts are joined. A list too long for its buffer is cut short there
 * instead of running past it. format_start_line asks each listener for its bound address and each
 * level for its budget and prefixes from the settings.
 */
#include "daemon_summary.h"

#include "login_dialogue.h"
#include "session_log.h"
#include "source_address.h"

#include <algorithm>
#include <cstdio>
#include <sys/socket.h>

namespace {

// "127.0.0.1:4141" for a listening socket; "?" when it has no address
// that says anything.
void format_listener(int fd, peer_text& text)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A socket whose address cannot be read still gets a place in the list, as "?", so the
    // listeners keep their order and count.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::snprintf(text, sizeof text, "?");
        return;
    }
    format_peer(peer_of(address), text);
}

// "127.0.0.1:4141, [::1]:4141".
void format_listeners(const listener_set& listeners, summary_text& text)
{
    std::size_t used = 0;
    text[0] = '\0';
    for (int index = 0; index < listeners.count; ++index) {
        peer_text where;
        format_listener(listeners.fds[index], where);
        const int length =
            std::snprintf(text + used, sizeof text - used, "%s%s", index > 0 ? ", " : "", where);
        // snprintf returns the length it would have written, so a cut piece could push used past
        // the buffer; clamping to sizeof text - 1 keeps text + used on the final null, and later
        // pieces get a size of 1 and write nothing. Example: buffer 1024, used 1000, piece 40, so
        // used becomes 1023.
        used = std::min(used + static_cast<std::size_t>(std::max(length, 0)), sizeof text - 1);
    }
}

// "; PROXY headers from 10.0.0.0/8, 192.0.2.0/24", or nothing when no
// load balancer is trusted.
void format_trusted(const daemon_settings& settings, char (&text)[512])
{
    std::size_t used = 0;
    text[0] = '\0';
    for (int index = 0; index < settings.proxy_network_count; ++index) {
        network_text network;
        format_network(settings.proxy_networks[index], network);
        const int length = std::snprintf(text + used, sizeof text - used, "%s%s",
                                         index > 0 ? ", " : "; PROXY headers from ", network);
        used = std::min(used + static_cast<std::size_t>(std::max(length, 0)), sizeof text - 1);
    }
}

// "per address (/32, /64) 40 live, 240 a minute, 40 at once".
void format_level(const daemon_settings& settings, int level, char (&text)[128])
{
    const level_budget budget = budget_at(settings, level);
    const level_prefixes prefixes = prefixes_of(settings);
    std::snprintf(text, sizeof text, "per %s (/%d, /%d) %d live, %d a minute, %d at once",
                  level_name(level), prefixes.ipv4[level], prefixes.ipv6[level], budget.max_live,
                  budget.rate_per_minute, budget.burst);
}

} // namespace

void format_start_line(const char* version, const daemon_settings& settings,
                       const listener_set& listeners, int reward_problem, summary_text& text)
{
    summary_text players;
    format_listeners(listeners, players);
    // Sized for the peer text plus "probes on "; the default stays when there is no probe port
    // (health below 0).
    char probes[sizeof(peer_text) + 16] = "no probe port";
    if (listeners.health >= 0) {
        peer_text where;
        format_listener(listeners.health, where);
        std::snprintf(probes, sizeof probes, "probes on %s", where);
    }
    // Every level is formatted, but the start line below uses only the address, network and block
    // entries.
    char levels[level_count][128];
    for (int level = 0; level < level_count; ++level) {
        format_level(settings, level, levels[level]);
    }
    char penalty[32] = "no penalty box";
    if (settings.penalty_seconds > 0) {
        std::snprintf(penalty, sizeof penalty, "penalty %d s", settings.penalty_seconds);
    }
    char allowances[64] = "";
    if (settings.allowance_count > 0) {
        std::snprintf(allowances, sizeof allowances, "; budgets raised for %d prefix%s",
                      settings.allowance_count, settings.allowance_count == 1 ? "" : "es");
    }
    char trusted[512];
    format_trusted(settings, trusted);
    char reward[160] = "reward readable";
    // A reward_problem of no_failure means the reward file was readable; any other value is
    // spelled out with the same subject and text that the session's failure reports use.
    if (reward_problem != no_failure) {
        std::snprintf(reward, sizeof reward, "reward unreadable: %s: %s",
                      failure_subject(dialogue_outcome::reward_unreadable),
                      failure_text(reward_problem));
    }
    // The joined line is cut at summary_capacity when the parts together run longer.
    std::snprintf(text, sizeof text,
                  "started: guichetd %s; players on %s; %s; %s; %s; %s%s; %d live in "
                  "all, the fair share from %d; deadline %d s; %s%s; %s",
                  version, players, probes, levels[address_level], levels[network_level],
                  levels[block_level], allowances, settings.max_sessions, settings.drop_from,
                  settings.deadline_seconds, penalty, trusted, reward);
}

void format_counts(const daemon_counts& counts, summary_text& text)
{
    // live and boxed are ints; they are cast so that %lu and plural_ending take them like the
    // other counts.
    const auto live = static_cast<unsigned long>(counts.live);
    const auto boxed = static_cast<unsigned long>(counts.boxed);
    std::snprintf(text, sizeof text,
                  "%lu live session%s, %lu served (%lu granted, %lu refused), %lu dropped, %lu "
                  "source%s boxed",
                  live, plural_ending(live), counts.served, counts.granted, counts.refused,
                  counts.dropped, boxed, plural_ending(boxed));
}

void format_stop_line(const daemon_counts& counts, summary_text& text)
{
    std::snprintf(text, sizeof text,
                  "stopped: %lu session%s served (%lu granted, %lu refused), %lu connection%s "
                  "dropped",
                  counts.served, plural_ending(counts.served), counts.granted, counts.refused,
                  counts.dropped, plural_ending(counts.dropped));
}
