#include "admission_policy.h"

namespace {

struct level_limits {
    rate_limit rate[level_count];
    int max_live[level_count];
};

level_limits limits_of(const daemon_settings& settings, const level_keys& keys)
{
    level_limits limits{};
    for (int level = 0; level < level_count; ++level) {
        const level_budget budget = budget_at(settings, level);
        const int factor =
            settings.allowance_count == 0 ? 1 : allowance_factor(settings, keys.at[level]);
        limits.rate[level] = {static_cast<long long>(budget.rate_per_minute) * factor,
                              static_cast<long long>(budget.burst) * factor};
        limits.max_live[level] = budget.max_live * factor;
    }
    return limits;
}

// One more connection of a key turned away for its own doing; the 64th in
// a row puts the key in the box, at its level.
void count_turned_away(const admission_room& room, source_credit& credit, int level,
                       const network_key& key, admission_verdict& verdict)
{
    verdict.counts = true;
    if (++credit.turned_away < turned_away_before_penalty) {
        return;
    }
    credit.turned_away = 0;
    if (room.settings.penalty_seconds > 0 && !holds_trusted_proxy(room.settings, key)) {
        verdict.box = true;
        verdict.to_box = key;
        verdict.box_level = level;
    }
}

admission_verdict refused(refusal reason, int level, const newcomer& arrival)
{
    admission_verdict verdict;
    verdict.reason = reason;
    verdict.level = level;
    if (level >= 0) {
        verdict.key = arrival.keys.at[level];
    }
    return verdict;
}

// Brings the lingering marks up to date and reads the ends of exited
// sessions, at most every lingering_look_interval: before anybody is
// turned away for want of room, those that only end their connection or
// have exited count no more.
void look_for_ended_sessions(const admission_room& room, milliseconds now,
                             const admission_tools& tools)
{
    if (now - room.lingering_looked_at < lingering_look_interval && room.lingering_looked_at != 0) {
        tools.reap(tools.reap_context);
        return;
    }
    room.lingering_looked_at = now;
    tools.reap(tools.reap_context);
    mark_ended_sessions(room.table, tools.session_ended);
}

// The first level over its cap, or -1.
int level_over_cap(const session_table& table, const newcomer& arrival, const level_limits& limits)
{
    for (int level = 0; level < level_count; ++level) {
        if (live_at(table, level, arrival.keys.at[level]) >= limits.max_live[level]) {
            return level;
        }
    }
    return -1;
}

// Whether the newcomer's group holds at least 2 fewer live sessions than the
// biggest holder's at the widest level where the two differ (smaller), or
// exactly 1 fewer (one short); the level is where they differ.
struct comparison {
    bool smaller = false;
    bool one_short = false;
    int level = -1;
};

comparison compare_with(const session_table& table, const biggest_holder& holder,
                        const newcomer& arrival)
{
    comparison result;
    for (int level = level_count - 1; level >= 0; --level) {
        if (!same_network(arrival.keys.at[level], holder.keys[level])) {
            const int own = live_at(table, level, arrival.keys.at[level]);
            result.level = level;
            result.smaller = own <= holder.live[level] - 2;
            result.one_short = own == holder.live[level] - 1;
            return result;
        }
    }
    // Of the biggest holder's own address: never smaller than itself.
    return result;
}

// From drop_from live sessions on, up to the cap: who may come in, and in
// whose place.
admission_verdict judge_under_pressure(const admission_room& room, const newcomer& arrival,
                                       milliseconds now, const admission_tools& tools)
{
    const daemon_settings& settings = room.settings;
    const int live = live_sessions(room.table);
    const biggest_holder holder = find_biggest_holder(room.table, now);
    const comparison against =
        holder.found ? compare_with(room.table, holder, arrival) : comparison{};
    admission_verdict verdict;
    if (live < settings.max_sessions) {
        if (against.smaller) {
            verdict.admitted = true;
            return verdict;
        }
        // Dropped with probability (live - drop_from + 1) / (max - drop_from + 1).
        const auto span =
            static_cast<std::uint32_t>(settings.max_sessions - settings.drop_from + 1);
        if (tools.draw(span) < static_cast<std::uint32_t>(live - settings.drop_from + 1)) {
            return refused(refusal::dropped_early, -1, arrival);
        }
        verdict.admitted = true;
        return verdict;
    }
    if (holder.oldest >= 0 && (against.smaller || against.one_short)) {
        verdict.admitted = true;
        verdict.give_way = holder.oldest;
        verdict.give_way_level = against.smaller ? against.level : gave_way_among_equals;
        return verdict;
    }
    return refused(refusal::over_total_cap, -1, arrival);
}

} // namespace

int process_bound(const daemon_settings& settings)
{
    return settings.max_sessions + (settings.max_sessions + 3) / 4;
}

int allowance_factor(const daemon_settings& settings, const network_key& key)
{
    int factor = 1;
    for (int index = 0; index < settings.allowance_count; ++index) {
        const allowance& raised = settings.allowances[index];
        if (raised.factor > factor && networks_overlap(raised.network, key)) {
            factor = raised.factor;
        }
    }
    return factor;
}

bool from_trusted_proxy(const daemon_settings& settings, const peer_address& peer)
{
    for (int index = 0; index < settings.proxy_network_count; ++index) {
        if (network_holds(settings.proxy_networks[index], peer)) {
            return true;
        }
    }
    return false;
}

bool holds_trusted_proxy(const daemon_settings& settings, const network_key& network)
{
    for (int index = 0; index < settings.proxy_network_count; ++index) {
        if (networks_overlap(settings.proxy_networks[index], network)) {
            return true;
        }
    }
    return false;
}

biggest_holder find_biggest_holder(const session_table& table, milliseconds now)
{
    biggest_holder holder;
    // From the widest level down, among the sessions of the group chosen
    // one level up: the group holding the most, and among equals the one
    // whose oldest session is oldest.
    for (int level = level_count - 1; level >= 0; --level) {
        int best = 0;
        milliseconds best_start = 0;
        for (int index = 0; index < table.entries; ++index) {
            const live_session& session = table.sessions[index];
            if (session.state != session_state::live ||
                (level + 1 < level_count &&
                 !same_network(session.keys.at[level + 1], holder.keys[level + 1]))) {
                continue;
            }
            const int count = live_at(table, level, session.keys.at[level]);
            if (count > best || (count == best && session.started < best_start)) {
                best = count;
                best_start = session.started;
                holder.keys[level] = session.keys.at[level];
            }
        }
        if (best == 0) {
            return holder;
        }
        holder.live[level] = best;
    }
    holder.found = true;
    milliseconds oldest_start = 0;
    for (int index = 0; index < table.entries; ++index) {
        const live_session& session = table.sessions[index];
        if (session.state == session_state::live &&
            same_network(session.keys.at[address_level], holder.keys[address_level]) &&
            now - session.started >= give_way_minimum_age &&
            (holder.oldest < 0 || session.started < oldest_start)) {
            holder.oldest = index;
            oldest_start = session.started;
        }
    }
    return holder;
}

admission_verdict judge_connection(const admission_room& room, const newcomer& arrival,
                                   milliseconds now, const admission_tools& tools)
{
    // Quietly: no line, no count toward anything but the box's own.
    if (penalty* boxed = penalty_of(room.box, arrival.peer)) {
        ++boxed->refused;
        return refused(refusal::boxed, -1, arrival);
    }
    const level_limits limits = limits_of(room.settings, arrival.keys);
    // Every level's entry is looked up, so that a network's stays fresh
    // while any of its sources connects.
    source_credit* credits[level_count] = {};
    credits_of(room.budget, arrival.keys, now, limits.rate, credits);
    for (int level = 0; level < level_count; ++level) {
        if (!can_start_session(*credits[level])) {
            admission_verdict verdict = refused(refusal::over_rate, level, arrival);
            count_turned_away(room, *credits[level], level, arrival.keys.at[level], verdict);
            return verdict;
        }
    }
    const auto spend = [&] {
        for (int level = 0; level < level_count; ++level) {
            spend_credit(*credits[level], limits.rate[level]);
        }
    };
    // Spent all the same: a loop that connects and closes runs into its
    // rate, and then into the box.
    if (tools.client_gone(arrival.connection)) {
        spend();
        return refused(refusal::client_gone, -1, arrival);
    }
    const daemon_settings& settings = room.settings;
    const auto crowded = [&] {
        return level_over_cap(room.table, arrival, limits) >= 0 ||
               live_sessions(room.table) >= settings.drop_from ||
               room.table.entries >= process_bound(settings);
    };
    if (crowded()) {
        look_for_ended_sessions(room, now, tools);
    }
    const int over = level_over_cap(room.table, arrival, limits);
    if (over >= 0) {
        admission_verdict verdict = refused(refusal::over_cap, over, arrival);
        count_turned_away(room, *credits[over], over, arrival.keys.at[over], verdict);
        return verdict;
    }
    // Sessions that linger or give way are processes all the same.
    if (room.table.entries >= process_bound(settings)) {
        return refused(refusal::no_room, -1, arrival);
    }
    admission_verdict verdict;
    verdict.admitted = true;
    if (live_sessions(room.table) >= settings.drop_from) {
        verdict = judge_under_pressure(room, arrival, now, tools);
        if (!verdict.admitted) {
            return verdict;
        }
    }
    spend();
    for (source_credit* credit : credits) {
        credit->turned_away = 0;
    }
    return verdict;
}
