/*
 * Keeps the daemon's list of sessions and, beside it, an open-addressed table of tallies, one slot
 * per key and level, holding how many live sessions share that key. The counts change only through
 * count_session, which adds or removes one session at every level at once and frees a tally as
 * soon as it reaches zero, so a slot holds a key exactly while its count is above zero. Only a
 * session in the live state is counted: moving it to any other state, or removing it, subtracts it
 * once, and later moves subtract nothing. Lookups probe linearly from a keyed hash, and freeing
 * shifts later keys back so that no probe needs markers for deleted slots.
 */
#include "session_table.h"

#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Works as a modulus only because the slot count is a power of two, which the header asserts.
constexpr int slot_mask = level_count_slots - 1;

int home_slot(const session_table& table, int level, const network_key& key)
{
    // Mixes the key's sixteen bytes, family, prefix and level with the table's random hash_key, so
    // the same network at two levels hashes separately.
    std::uint64_t words[2];
    std::memcpy(words, key.bytes, sizeof words);
    std::uint64_t hash = table.hash_key ^ (static_cast<std::uint64_t>(key.family) << 16U) ^
                         (static_cast<std::uint64_t>(key.prefix) << 8U) ^
                         static_cast<std::uint64_t>(level);
    for (const std::uint64_t word : words) {
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 29U;
    }
    // Keeps the low bits: with 32768 slots, a value in 0..32767.
    return static_cast<int>(hash & slot_mask);
}

bool holds_key(const level_tally& slot, int level, const network_key& key)
{
    // A slot with no live sessions is free and matches no key; the level is compared too, since
    // one network can be counted at more than one level.
    return slot.live > 0 && slot.level == level && same_network(slot.key, key);
}

// The slot of the key, or the free slot where it would go.
int slot_of(const session_table& table, int level, const network_key& key)
{
    int slot = home_slot(table, level, key);
    // Stops at the key's slot or at the first free one, so a key absent from the table reads as a
    // free slot with live 0.
    while (table.counts[slot].live > 0 && !holds_key(table.counts[slot], level, key)) {
        slot = (slot + 1) & slot_mask;
    }
    return slot;
}

// Frees a slot, and moves back the later keys of its run that would no
// longer be found past the gap.
void free_slot(session_table& table, int slot)
{
    int gap = slot;
    for (int next = (gap + 1) & slot_mask; table.counts[next].live > 0;
         next = (next + 1) & slot_mask) {
        const level_tally& moved = table.counts[next];
        const int home = home_slot(table, moved.level, moved.key);
        // Whether home lies cyclically in (gap, next]: then the key stays.
        const bool stays =
            gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
        // For example, gap 5 and next 7: a key whose home is 6 or 7 stays, since its search never
        // passes 5; a key whose home is 4 moves into 5, and 7 becomes the gap.
        if (!stays) {
            table.counts[gap] = moved;
            gap = next;
        }
    }
    // The last gap is the slot left empty at the end of the run.
    table.counts[gap] = level_tally{};
}

void count_session(session_table& table, const level_keys& keys, int change)
{
    for (int level = 0; level < level_count; ++level) {
        const int slot = slot_of(table, level, keys.at[level]);
        level_tally& count = table.counts[slot];
        // A free slot found while adding becomes the key's tally.
        if (count.live == 0) {
            count.key = keys.at[level];
            count.level = static_cast<std::uint8_t>(level);
        }
        count.live += change;
        // Freed at once, so every slot with live 0 is truly free and probes can stop there.
        if (count.live == 0) {
            free_slot(table, slot);
        }
    }
    // Counts sessions, not tallies: one per session, however many levels.
    table.live += change;
}

} // namespace

int level_count_home(const session_table& table, int level, const network_key& key)
{
    return home_slot(table, level, key);
}

int live_sessions(const session_table& table)
{
    return table.live;
}

int live_at(const session_table& table, int level, const network_key& key)
{
    // Zero for a key with no tally, through the free slot that slot_of returns.
    return table.counts[slot_of(table, level, key)].live;
}

void add_session(session_table& table, const live_session& session)
{
    table.sessions[table.entries++] = session;
    // A session added in any other state is stored but never counted.
    if (session.state == session_state::live) {
        count_session(table, session.keys, +1);
    }
}

void mark_giving_way(session_table& table, int index, int level)
{
    live_session& session = table.sessions[index];
    if (session.state == session_state::live) {
        count_session(table, session.keys, -1);
    }
    // Overwrites any state, but the counts come off only for a session that was live.
    session.state = session_state::giving_way;
    session.gave_way_to = static_cast<std::int8_t>(level);
}

void mark_lingering(session_table& table, int index)
{
    live_session& session = table.sessions[index];
    // Only a live session becomes lingering; any other state is left as it is.
    if (session.state == session_state::live) {
        count_session(table, session.keys, -1);
        session.state = session_state::lingering;
    }
}

int mark_overdue_sessions(session_table& table, milliseconds started_before, void (*end)(pid_t))
{
    int marked = 0;
    for (int index = 0; index < table.entries; ++index) {
        live_session& session = table.sessions[index];
        // Lingering sessions are caught too; those giving way or already overdue are skipped, so
        // end is called at most once per session across calls.
        if (session.started < started_before && session.state != session_state::giving_way &&
            session.state != session_state::overdue) {
            if (session.state == session_state::live) {
                count_session(table, session.keys, -1);
            }
            session.state = session_state::overdue;
            end(session.pid);
            ++marked;
        }
    }
    return marked;
}

bool remove_session(session_table& table, pid_t pid, live_session& ended)
{
    for (int index = 0; index < table.entries; ++index) {
        if (table.sessions[index].pid == pid) {
            // Copied before the slot is overwritten below.
            ended = table.sessions[index];
            if (ended.state == session_state::live) {
                count_session(table, ended.keys, -1);
            }
            // The order of the table does not matter: the last one fills the gap.
            table.sessions[index] = table.sessions[--table.entries];
            return true;
        }
    }
    return false;
}

int mark_ended_sessions(session_table& table, session_end_probe probe)
{
    int marked = 0;
    for (int index = 0; index < table.entries; ++index) {
        const live_session& session = table.sessions[index];
        // A session with no descriptor (-1) is never probed.
        if (session.state == session_state::live && session.connection >= 0 &&
            probe(session.connection)) {
            mark_lingering(table, index);
            ++marked;
        }
    }
    return marked;
}

bool tcp_session_ended(int connection)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        // A failed query reads as not ended, so the session keeps counting.
        return false;
    }
    // The states of a connection whose local side has sent its FIN, or
    // that is over altogether (a reset).
    switch (info.tcpi_state) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
    case TCP_TIME_WAIT:
    case TCP_CLOSE: return true;
    default: return false;
    }
}
