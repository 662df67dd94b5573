// The admission policy with a scripted clock and no sockets: each level's
// cap and rate, a network cycling through its sources, the fair share
// under pressure, lingering sessions, connections closed before the fork,
// and what counts toward the penalty box.

#include "admission_policy.h"

#include "support/sources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::network_at;
using test_support::peer_at;

// What the policy asks of the world, scripted.
struct scripted_world {
    static inline std::vector<std::uint32_t> draws;
    static inline std::vector<std::uint32_t> bounds;
    static inline std::set<int> gone;
    static inline std::set<int> ended;
    static inline int ended_asked = 0;
    static inline int reaps = 0;

    static std::uint32_t draw(std::uint32_t bound)
    {
        if (draws.empty()) {
            std::fprintf(stderr, "the policy drew more than scripted\n");
            std::abort();
        }
        bounds.push_back(bound);
        const std::uint32_t value = draws.front();
        draws.erase(draws.begin());
        return value;
    }
    static bool client_gone(int connection) { return gone.contains(connection); }
    static bool session_ended(int connection)
    {
        ++ended_asked;
        return ended.contains(connection);
    }
    // Sessions told to give way have been killed: their ends are read.
    static int reap(void* context)
    {
        ++reaps;
        auto& table = *static_cast<session_table*>(context);
        int reaped = 0;
        for (int index = table.entries - 1; index >= 0; --index) {
            if (table.sessions[index].state == session_state::giving_way) {
                live_session reaped_session;
                remove_session(table, table.sessions[index].pid, reaped_session);
                ++reaped;
            }
        }
        return reaped;
    }
};

// Budgets so wide that a row only meets those it sets.
daemon_settings wide_open()
{
    daemon_settings settings;
    settings.max_per_source = settings.max_per_network = settings.max_per_block = 1000;
    settings.rate_per_source = settings.rate_per_network = settings.rate_per_block = 6'000'000;
    settings.burst_per_source = settings.burst_per_network = settings.burst_per_block = 100'000;
    settings.max_sessions = 1000;
    settings.drop_from = 1000;
    return settings;
}

// The daemon's books, and a connection at a time through the policy.
class Admission : public testing::Test {
  protected:
    void SetUp() override
    {
        scripted_world::draws.clear();
        scripted_world::bounds.clear();
        scripted_world::gone.clear();
        scripted_world::ended.clear();
        scripted_world::ended_asked = 0;
        scripted_world::reaps = 0;
    }

    // A connection from address at now; an admitted one starts a session
    // at once (its connection numbered after its pid), in the place of the
    // one that gives way, and a key to box is boxed, as the daemon does.
    admission_verdict arrive(const std::string& address, milliseconds now, bool gone = false)
    {
        newcomer arrival;
        arrival.peer = peer_at(address);
        arrival.keys = keys_of(arrival.peer, prefixes_of(settings));
        arrival.connection = next_pid + 10'000;
        if (gone) {
            scripted_world::gone.insert(arrival.connection);
        }
        const admission_room room{*table, *budget, box, settings, looked_at};
        const admission_tools tools{scripted_world::draw, scripted_world::client_gone,
                                    scripted_world::session_ended, scripted_world::reap,
                                    table.get()};
        const admission_verdict verdict = judge_connection(room, arrival, now, tools);
        if (verdict.box) {
            penalise(box, verdict.to_box, now + 10'000);
        }
        if (!verdict.admitted) {
            return verdict;
        }
        if (verdict.give_way >= 0) {
            given_way.push_back(table->sessions[verdict.give_way].pid);
            mark_giving_way(*table, verdict.give_way, verdict.give_way_level);
        }
        live_session session;
        session.pid = next_pid++;
        session.peer = arrival.peer;
        session.keys = arrival.keys;
        session.started = now;
        session.connection = arrival.connection;
        add_session(*table, session);
        return verdict;
    }

    // Ends the session of pid, as the daemon does once it has exited.
    void end(pid_t pid)
    {
        live_session ended;
        ASSERT_TRUE(remove_session(*table, pid, ended)) << pid;
    }

    int live_of(int level, const std::string& address)
    {
        return live_at(*table, level, keys_of(peer_at(address), prefixes_of(settings)).at[level]);
    }

    daemon_settings settings = wide_open();
    std::unique_ptr<session_table> table = std::make_unique<session_table>();
    std::unique_ptr<source_budget> budget = std::make_unique<source_budget>();
    penalty_box box;
    milliseconds looked_at = 0;
    pid_t next_pid = 100;
    std::vector<pid_t> given_way;
};

std::string shown(const network_key& network)
{
    network_text text;
    format_network(network, text);
    return text;
}

// One expected verdict: admitted, or refused for a reason at a level with
// the key there.
void expect_verdict(const admission_verdict& verdict, refusal reason, int level = -1,
                    const std::string& key = "")
{
    EXPECT_EQ(verdict.admitted, reason == refusal::none);
    EXPECT_EQ(verdict.reason, reason);
    EXPECT_EQ(verdict.level, level);
    if (level >= 0) {
        EXPECT_EQ(shown(verdict.key), key);
    }
}

struct level_case {
    const char* label;
    int level;
    // The newcomers: each of its own address in the levels wider than the
    // one under test, so that only that one fills.
    const char* addresses[4];
    const char* key;
};

void PrintTo(const level_case& row, std::ostream* stream)
{
    *stream << row.label;
}

// One row per level and family, for its cap and its rate alike.
const level_case level_rows[] = {
    {"Address", address_level, {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1"}, "10.0.0.1/32"},
    {"Network", network_level, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, "10.0.0.0/24"},
    {"Block", block_level, {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1"}, "10.0.0.0/16"},
    {"Ipv6Address",
     address_level,
     {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3", "2001:db8:1:2::4"},
     "2001:db8:1:2::/64"},
    {"Ipv6Network",
     network_level,
     {"2001:db8:1:201::1", "2001:db8:1:202::1", "2001:db8:1:203::1", "2001:db8:1:204::1"},
     "2001:db8:1:200::/56"},
    {"Ipv6Block",
     block_level,
     {"2001:db8:1:100::1", "2001:db8:1:200::1", "2001:db8:1:300::1", "2001:db8:1:400::1"},
     "2001:db8:1::/48"},
};

class LevelCapTest : public Admission, public testing::WithParamInterface<level_case> {};

// Each level's cap of live sessions: the newcomer over it is refused at
// that level, with its key, and it counts toward the key's penalty; once a
// session ends, there is room again.
TEST_P(LevelCapTest, RefusesTheNewcomerOverTheCapOfItsKey)
{
    const auto& row = GetParam();
    settings.max_per_source = 3;
    settings.max_per_network = 3;
    settings.max_per_block = 3;
    for (int index = 0; index < 3; ++index) {
        expect_verdict(arrive(row.addresses[index], 0), refusal::none);
    }
    const admission_verdict over = arrive(row.addresses[3], 0);
    expect_verdict(over, refusal::over_cap, row.level, row.key);
    EXPECT_TRUE(over.counts);
    end(101);
    expect_verdict(arrive(row.addresses[3], 0), refusal::none);
}

INSTANTIATE_TEST_SUITE_P(Table, LevelCapTest, testing::ValuesIn(level_rows),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

class LevelRateTest : public Admission, public testing::WithParamInterface<level_case> {};

// Each level's rate: a burst of 3, then one a second. Refusals spend
// nothing; the fourth waits for the rate, to the millisecond.
TEST_P(LevelRateTest, RefusesTheNewcomerOverTheRateOfItsKey)
{
    const auto& row = GetParam();
    settings.rate_per_source = settings.rate_per_network = settings.rate_per_block = 60;
    settings.burst_per_source = settings.burst_per_network = settings.burst_per_block = 3;
    for (int index = 0; index < 3; ++index) {
        expect_verdict(arrive(row.addresses[index], 0), refusal::none);
    }
    const admission_verdict over = arrive(row.addresses[3], 999);
    expect_verdict(over, refusal::over_rate, row.level, row.key);
    EXPECT_TRUE(over.counts);
    expect_verdict(arrive(row.addresses[3], 1000), refusal::none);
}

INSTANTIATE_TEST_SUITE_P(Table, LevelRateTest, testing::ValuesIn(level_rows),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

// An allowance multiplies the budgets of the keys inside it and around it;
// others keep theirs.
TEST_F(Admission, AnAllowanceRaisesEveryBudgetOfItsKeys)
{
    settings.max_per_source = 2;
    settings.max_per_network = 2;
    settings.max_per_block = 2;
    settings.allowances[0] = {network_at("10.0.0.7/32"), 3};
    settings.allowance_count = 1;
    for (int index = 0; index < 6; ++index) {
        expect_verdict(arrive("10.0.0.7", 0), refusal::none);
    }
    expect_verdict(arrive("10.0.0.7", 0), refusal::over_cap, address_level, "10.0.0.7/32");
    // Its network and block are raised with it: a neighbour finds them full.
    expect_verdict(arrive("10.0.0.8", 0), refusal::over_cap, network_level, "10.0.0.0/24");
    expect_verdict(arrive("10.1.0.1", 0), refusal::none);
    expect_verdict(arrive("10.1.0.1", 0), refusal::none);
    expect_verdict(arrive("10.1.0.1", 0), refusal::over_cap, address_level, "10.1.0.1/32");
    EXPECT_EQ(allowance_factor(settings, network_at("10.0.0.0/16")), 3);
    EXPECT_EQ(allowance_factor(settings, network_at("10.0.0.8/32")), 1);
}

// A /48 that takes a new /64 for each connect gets a fresh budget for every
// address, but not for its block: the block's entry stays as it left it
// while a hundred thousand addresses pass through the table, and the 64th
// turn-away in a row boxes the whole /48.
TEST_F(Admission, ANetworkCyclingThroughItsSourcesKeepsItsBudgetAndIsBoxedWhole)
{
    settings.rate_per_block = 60;
    settings.burst_per_block = 10;
    int admitted = 0;
    int refused_at_block = 0;
    bool boxed = false;
    for (int index = 0; index < 100'000; ++index) {
        char address[64];
        std::snprintf(address, sizeof address, "2001:db8:1:%x::1", index % 65536);
        // One connect a millisecond: a hundred seconds' refill in all.
        const admission_verdict verdict = arrive(address, index);
        if (verdict.admitted) {
            ++admitted;
            end(next_pid - 1);
        } else if (verdict.reason == refusal::over_rate) {
            ASSERT_EQ(verdict.level, block_level) << index;
            ++refused_at_block;
            if (verdict.box) {
                EXPECT_EQ(shown(verdict.to_box), "2001:db8:1::/48");
                EXPECT_EQ(verdict.box_level, block_level);
                EXPECT_EQ(refused_at_block, turned_away_before_penalty)
                    << "boxed at the 64th refusal in a row";
                boxed = true;
            }
        } else {
            ASSERT_EQ(verdict.reason, refusal::boxed) << index;
        }
    }
    EXPECT_TRUE(boxed);
    // The burst, then one a second: never a fresh burst for a fresh address.
    EXPECT_LE(admitted, 10 + 100 + 1);
    EXPECT_TRUE(is_penalised(box, peer_at("2001:db8:1:ffff::77")));
    EXPECT_FALSE(is_penalised(box, peer_at("2001:db8:2::1")));
}

// The count of turn-aways toward the penalty, row by row.
TEST_F(Admission, TheSixtyFourthTurnAwayInARowBoxesTheKey)
{
    settings.burst_per_source = 1;
    settings.rate_per_source = 1;
    expect_verdict(arrive("10.0.0.1", 0), refusal::none);
    for (int index = 1; index < turned_away_before_penalty; ++index) {
        const admission_verdict verdict = arrive("10.0.0.1", index);
        ASSERT_EQ(verdict.reason, refusal::over_rate) << index;
        ASSERT_FALSE(verdict.box) << "boxed at turn-away " << index;
    }
    const admission_verdict sixty_fourth = arrive("10.0.0.1", 100);
    EXPECT_TRUE(sixty_fourth.box);
    EXPECT_EQ(shown(sixty_fourth.to_box), "10.0.0.1/32");
    // From then on quietly refused, and counted toward nothing but the box.
    for (int index = 0; index < 200; ++index) {
        const admission_verdict queued = arrive("10.0.0.1", 101 + index);
        ASSERT_EQ(queued.reason, refusal::boxed);
        ASSERT_FALSE(queued.counts);
        ASSERT_FALSE(queued.box);
    }
    EXPECT_EQ(penalty_of(box, peer_at("10.0.0.1"))->refused, 200U);
    // Let out: the queued ones counted for nothing, 64 more are needed.
    penalty released[penalty_box_size];
    ASSERT_EQ(release_served(box, 20'000, released), 1);
    for (int index = 1; index < turned_away_before_penalty; ++index) {
        ASSERT_FALSE(arrive("10.0.0.1", 20'000 + index).box) << index;
    }
    EXPECT_TRUE(arrive("10.0.0.1", 20'100).box);
}

TEST_F(Admission, TurnAwaysOverTheCapCount)
{
    settings.max_per_source = 1;
    expect_verdict(arrive("10.0.0.1", 0), refusal::none);
    for (int index = 1; index < turned_away_before_penalty; ++index) {
        const admission_verdict verdict = arrive("10.0.0.1", index);
        ASSERT_EQ(verdict.reason, refusal::over_cap);
        ASSERT_TRUE(verdict.counts);
        ASSERT_FALSE(verdict.box) << index;
    }
    EXPECT_TRUE(arrive("10.0.0.1", 100).box);
}

TEST_F(Admission, WithoutPenaltyNothingIsBoxed)
{
    settings.penalty_seconds = 0;
    settings.max_per_source = 1;
    expect_verdict(arrive("10.0.0.1", 0), refusal::none);
    for (int index = 1; index < 10 * turned_away_before_penalty; ++index) {
        const admission_verdict verdict = arrive("10.0.0.1", index);
        ASSERT_EQ(verdict.reason, refusal::over_cap);
        ASSERT_FALSE(verdict.box) << index;
    }
}

// A session resets the count of every level of its keys: 63 turn-aways,
// a session, 63 more box nothing.
TEST_F(Admission, ASessionResetsTheCountOfEveryLevel)
{
    settings.rate_per_network = 60;
    settings.burst_per_network = 1;
    settings.rate_per_source = 60;
    settings.burst_per_source = 1;
    for (const int level : {address_level, network_level}) {
        SCOPED_TRACE(level_name(level));
        const milliseconds start = milliseconds{level} * 100'000;
        expect_verdict(arrive("10.0.0.1", start), refusal::none);
        for (int round = 0; round < 2; ++round) {
            for (int index = 1; index < turned_away_before_penalty; ++index) {
                // The same address, or a fresh one of the network.
                const std::string from =
                    level == address_level ? "10.0.0.1" : "10.0.0." + std::to_string(1 + index);
                const admission_verdict verdict =
                    arrive(from, start + milliseconds{round} * 1000 + index);
                ASSERT_EQ(verdict.level, level);
                ASSERT_FALSE(verdict.box) << round << " " << index;
            }
            // A second later: both buckets hold a session again.
            expect_verdict(arrive("10.0.0.1", start + milliseconds{round} * 1000 + 1000),
                           refusal::none);
        }
        EXPECT_EQ(box.used, 0);
    }
}

// What goes on over its rate next to a trusted load balancer (10.0.3.0/24):
// from one address, or from a new address of its block each time.
struct proxy_neighbour_case {
    const char* label;
    const char* address;
    // The address is a block's first two parts, a new /24 of it each time.
    bool new_each_time;
    // The network boxed at the 64th turn-away in a row, or "" for none.
    const char* boxed;
};

void PrintTo(const proxy_neighbour_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class ProxyNeighbourTest : public Admission,
                           public testing::WithParamInterface<proxy_neighbour_case> {};

// The load balancer's own address (its LOCAL connections), its range, and
// the networks that hold it are held to their rates, however long they go
// on, and never boxed: the box would shut the load balancer out, and every
// client behind it. Anything else that goes on is boxed.
TEST_P(ProxyNeighbourTest, NothingThatHoldsATrustedProxyIsBoxed)
{
    const proxy_neighbour_case& row = GetParam();
    settings.proxy_networks[0] = network_at("10.0.3.0/24");
    settings.proxy_network_count = 1;
    settings.rate_per_source = settings.rate_per_block = 1;
    settings.burst_per_source = settings.burst_per_block = 1;
    std::string boxed;
    int refused_over_rate = 0;
    constexpr int connections = 4 * turned_away_before_penalty;
    for (int index = 0; index < connections; ++index) {
        const std::string address = row.new_each_time
                                        ? row.address + std::to_string(10 + index % 240) + ".1"
                                        : std::string(row.address);
        const admission_verdict verdict = arrive(address, index);
        if (verdict.box && boxed.empty()) {
            boxed = shown(verdict.to_box);
        }
        refused_over_rate += verdict.reason == refusal::over_rate ? 1 : 0;
    }
    EXPECT_EQ(boxed, row.boxed);
    if (boxed.empty()) {
        EXPECT_EQ(refused_over_rate, connections - 1) << "held to its rate all the same";
        EXPECT_EQ(box.used, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyNeighbourTest,
    testing::Values(proxy_neighbour_case{"TheProxysOwnAddress", "10.0.3.1", false, ""},
                    proxy_neighbour_case{"AnotherAddressOfItsRange", "10.0.3.200", false, ""},
                    proxy_neighbour_case{"TheBlockThatHoldsIt", "10.0.", true, ""},
                    proxy_neighbour_case{"AnAddressBesideItsRange", "10.0.9.9", false,
                                         "10.0.9.9/32"},
                    proxy_neighbour_case{"AnotherBlock", "10.1.", true, "10.1.0.0/16"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

TEST(TrustedProxy, IsAnAddressOfTheGivenNetworks)
{
    daemon_settings settings;
    EXPECT_FALSE(from_trusted_proxy(settings, peer_at("10.0.3.1"))) << "none trusted by default";
    settings.proxy_networks[0] = network_at("10.0.3.0/24");
    settings.proxy_networks[1] = network_at("2001:db8:7::/48");
    settings.proxy_network_count = 2;
    for (const char* trusted : {"10.0.3.1", "10.0.3.255", "2001:db8:7:1::5"}) {
        EXPECT_TRUE(from_trusted_proxy(settings, peer_at(trusted))) << trusted;
    }
    for (const char* other : {"10.0.4.1", "10.0.2.255", "2001:db8:8::1", "::ffff:10.0.4.1"}) {
        EXPECT_FALSE(from_trusted_proxy(settings, peer_at(other))) << other;
    }
}

// A connection that its client closed before the fork gets no session and
// spends its credit: a loop of them runs into its rate.
TEST_F(Admission, AConnectionClosedBeforeTheForkSpendsItsCredit)
{
    settings.burst_per_source = 3;
    settings.rate_per_source = 1;
    for (int index = 0; index < 3; ++index) {
        const admission_verdict verdict = arrive("10.0.0.1", 0, true);
        expect_verdict(verdict, refusal::client_gone);
        EXPECT_FALSE(verdict.counts);
    }
    EXPECT_EQ(table->entries, 0);
    expect_verdict(arrive("10.0.0.1", 1), refusal::over_rate, address_level, "10.0.0.1/32");
}

// The defaults: 30 players behind one NAT address, each trying once within
// ten seconds and playing for 12, are all served, and nobody else is cut off.
TEST_F(Admission, ThirtyPlayersBehindOneAddressAreServedByDefault)
{
    settings = daemon_settings{};
    std::vector<std::pair<milliseconds, pid_t>> ends;
    for (int player = 0; player < 30; ++player) {
        const milliseconds at = milliseconds{player} * 333;
        while (!ends.empty() && ends.front().first <= at) {
            end(ends.front().second);
            ends.erase(ends.begin());
        }
        expect_verdict(arrive("198.51.100.7", at), refusal::none);
        ends.emplace_back(at + 12'000, next_pid - 1);
    }
    EXPECT_EQ(live_of(address_level, "198.51.100.7"), 30);
    EXPECT_TRUE(given_way.empty());
}

// Sessions that only end their connection count against no cap: before a
// newcomer is turned away, the kernel is asked, at most every 100 ms.
TEST_F(Admission, LingeringSessionsCountNothing)
{
    settings.max_per_source = 2;
    expect_verdict(arrive("10.0.0.1", 0), refusal::none);
    expect_verdict(arrive("10.0.0.1", 0), refusal::none);
    EXPECT_EQ(scripted_world::ended_asked, 0) << "asked with room to spare";
    // The first has written its verdict and ended its side.
    scripted_world::ended.insert(table->sessions[0].connection);
    expect_verdict(arrive("10.0.0.1", 1000), refusal::none);
    EXPECT_EQ(scripted_world::ended_asked, 2);
    EXPECT_EQ(live_of(address_level, "10.0.0.1"), 2);
    EXPECT_EQ(table->entries, 3) << "a lingering session is a process all the same";
    // Within 100 ms the marks hold: nobody is asked again.
    scripted_world::ended.insert(table->sessions[1].connection);
    expect_verdict(arrive("10.0.0.1", 1099), refusal::over_cap, address_level, "10.0.0.1/32");
    EXPECT_EQ(scripted_world::ended_asked, 2);
    expect_verdict(arrive("10.0.0.1", 1100), refusal::none);
    EXPECT_GT(scripted_world::ended_asked, 2);
    EXPECT_GT(scripted_world::reaps, 0) << "ended sessions were not read before a refusal";
}

// Lingering and giving way, the processes stay bounded: a quarter more
// than max_sessions.
TEST_F(Admission, ProcessesStayBoundedWhateverLingers)
{
    settings.max_sessions = 4;
    settings.drop_from = 4;
    EXPECT_EQ(process_bound(settings), 5);
    for (int index = 0; index < 5; ++index) {
        expect_verdict(arrive("10.0." + std::to_string(index) + ".1", 0), refusal::none);
        scripted_world::ended.insert(table->sessions[table->entries - 1].connection);
    }
    expect_verdict(arrive("10.9.0.1", 1000), refusal::no_room);
    EXPECT_FALSE(arrive("10.9.0.1", 1000).counts);
}

// Under pressure, from the widest level down: the block holding the most,
// in it the network holding the most, in it the address holding the most,
// its oldest session past the minimum age.
TEST_F(Admission, TheBiggestHolderGivesWayToASmallerGroup)
{
    settings.max_sessions = 8;
    settings.drop_from = 8;
    // Block 10.0: 5 sessions, its network 10.0.0 holding 3, of which
    // 10.0.0.1 holds 2. Block 10.1: 3.
    for (const char* address : {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.1.1", "10.0.2.1",
                                "10.1.0.1", "10.1.0.2", "10.1.0.3"}) {
        expect_verdict(arrive(address, next_pid), refusal::none);
    }
    // Every session is younger than the minimum age: nobody gives way.
    expect_verdict(arrive("10.2.0.1", 1000), refusal::over_total_cap);
    const biggest_holder holder = find_biggest_holder(*table, 10'000);
    ASSERT_TRUE(holder.found);
    EXPECT_EQ(shown(holder.keys[block_level]), "10.0.0.0/16");
    EXPECT_EQ(holder.live[block_level], 5);
    EXPECT_EQ(shown(holder.keys[network_level]), "10.0.0.0/24");
    EXPECT_EQ(shown(holder.keys[address_level]), "10.0.0.1/32");
    EXPECT_EQ(table->sessions[holder.oldest].pid, 101);
    // A newcomer of another block, holding none: the oldest of 10.0.0.1.
    const admission_verdict verdict = arrive("10.2.0.1", 10'000);
    expect_verdict(verdict, refusal::none);
    EXPECT_EQ(verdict.give_way_level, block_level);
    EXPECT_EQ(given_way, (std::vector<pid_t>{101}));
    EXPECT_EQ(live_of(block_level, "10.0.0.1"), 4);
    // A newcomer of block 10.0 itself, from a network holding 1, against
    // 10.0.0 holding 2: one short, so among equals.
    const admission_verdict same_block = arrive("10.0.2.9", 10'000);
    expect_verdict(same_block, refusal::none);
    EXPECT_EQ(same_block.give_way_level, gave_way_among_equals);
    // Now block 10.0 holds 4, its network 10.0.2 holds 2, and among their
    // addresses of one each the oldest is 10.0.2.1's: that address itself
    // gets no place in its own stead.
    const biggest_holder now = find_biggest_holder(*table, 10'000);
    EXPECT_EQ(shown(now.keys[address_level]), "10.0.2.1/32");
    expect_verdict(arrive("10.0.2.1", 10'000), refusal::over_total_cap);
    EXPECT_EQ(given_way.size(), 2U);
}

// Among groups of one session each, the oldest past the minimum age gives
// way, and a young one never does.
TEST_F(Admission, AmongEqualsTheOldestGivesWay)
{
    settings.max_sessions = 4;
    settings.drop_from = 4;
    for (const int started : {3000, 1000, 2000, 2500}) {
        arrive("10." + std::to_string(started / 100) + ".0.1", started);
    }
    expect_verdict(arrive("10.99.0.1", 3999), refusal::none);
    EXPECT_EQ(given_way, (std::vector<pid_t>{101})) << "the one started at 1000";
    expect_verdict(arrive("10.98.0.1", 4000), refusal::none);
    EXPECT_EQ(given_way, (std::vector<pid_t>{101, 102})) << "the one started at 2000";
    // The rest are younger than the minimum age at 4400.
    expect_verdict(arrive("10.97.0.1", 4400), refusal::over_total_cap);
}

// Between drop_from and the cap: a newcomer of a smaller group comes in
// without a draw, and nobody is cut off while there is room; others face
// the early drop.
TEST_F(Admission, BelowTheCapSmallerGroupsComeInAndOthersMayBeDropped)
{
    settings.max_sessions = 10;
    settings.drop_from = 4;
    for (int index = 0; index < 4; ++index) {
        expect_verdict(arrive("10.0.0." + std::to_string(index + 1), 0), refusal::none);
    }
    // 4 live, of block 10.0: a newcomer of block 10.1 holds 2 fewer.
    expect_verdict(arrive("10.1.0.1", 5000), refusal::none);
    EXPECT_TRUE(scripted_world::bounds.empty());
    EXPECT_TRUE(given_way.empty()) << "cut off with room to spare";
    // A newcomer of the biggest holder's network, from an address holding
    // none against one: not 2 fewer, so drawn below 7, and dropped under 2.
    scripted_world::draws = {1};
    expect_verdict(arrive("10.0.0.9", 5000), refusal::dropped_early);
    scripted_world::draws = {2};
    expect_verdict(arrive("10.0.0.9", 5000), refusal::none);
    EXPECT_EQ(scripted_world::bounds, (std::vector<std::uint32_t>{7, 7}));
    // Lingering sessions count toward no early drop.
    for (int index = 0; index < table->entries; ++index) {
        scripted_world::ended.insert(table->sessions[index].connection);
    }
    expect_verdict(arrive("10.0.0.9", 6000), refusal::none);
    EXPECT_EQ(scripted_world::bounds.size(), 2U);
}

} // namespace
