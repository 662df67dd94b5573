#include "support/served_session.h"

#include "support/clock.h"
#include "support/conversation.h"
#include "support/dialogue_texts.h"
#include "support/loopback.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace test_support {

namespace {

// Leaves the meeting point when a session fails before it, so that the
// others do not wait there for ever.
struct meeting_guard {
    std::barrier<>*& meeting;
    ~meeting_guard()
    {
        if (meeting != nullptr) {
            meeting->arrive_and_drop();
        }
    }
};

// Waits, when the calendar clock is well into its second, for the next
// second to begin as the clock that time() reads shows it (it runs up to a
// scheduler tick behind the precise one, so the wait goes by it, not by a
// computed sleep alone). A session started then has nearly a whole second
// to draw its password and give its first prompt within the second the
// test reads, so that the test knows which password it drew and seldom has
// to try again (each try is a connection that counts against the source's
// budget).
void await_a_fresh_second()
{
    constexpr long fresh_ns = 100'000'000;
    const std::timespec now = read_wall_clock();
    if (now.tv_nsec < fresh_ns) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec));
    while (read_wall_clock().tv_sec == now.tv_sec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

std::string shared_password_of_second(std::time_t second)
{
    static std::mutex generator_lock;
    const std::lock_guard<std::mutex> hold(generator_lock);
    return password_of_second(second);
}

session_record run_session(session_plan plan)
{
    session_record record;
    const meeting_guard leave{plan.all_prompted};
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (plan.right_password) {
            await_a_fresh_second();
        }
        const std::timespec before_start = read_wall_clock();
        const int fd = connect_loopback(plan.port, plan.source);
        if (fd < 0) {
            record.failure = "could not connect";
            return record;
        }
        ++record.connections;
        conversation session(fd, fd);
        session.send(plan.preface);
        if (!session.await(prompt_identify, plan.timeout)) {
            record.failure = "no name prompt";
            record.received = session.received();
            return record;
        }
        const auto second = drawing_second(before_start, read_wall_clock());
        if (plan.all_prompted != nullptr) {
            plan.all_prompted->arrive_and_wait();
            plan.all_prompted = nullptr;
        }
        if (plan.right_password && !second) {
            continue;
        }
        const std::string password =
            plan.right_password ? shared_password_of_second(*second) : "not " + plan.name;
        std::this_thread::sleep_for(plan.pause_before_name);
        session.send(plan.name + "\n");
        if (!session.await(prompt_password, plan.timeout)) {
            record.failure = "no password prompt";
            record.received = session.received();
            return record;
        }
        session.send(password + "\n" + plan.after_password);
        if (!session.read_to_end(plan.timeout)) {
            record.failure = "the session never ended";
        }
        std::this_thread::sleep_for(plan.linger_after_end);
        record.received = session.received();
        record.reset = session.was_reset();
        record.expected = opening(plan.name + "\n") +
                          (plan.right_password ? welcome + plan.reward_line + "\n" : refused);
        return record;
    }
    record.failure = "the clock changed its second during every try";
    return record;
}

std::vector<session_record> run_clients(int clients, int rounds,
                                        const std::function<session_plan(int, int)>& plan_of)
{
    std::vector<session_record> records(static_cast<std::size_t>(clients) *
                                        static_cast<std::size_t>(rounds));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(clients));
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            for (int round = 0; round < rounds; ++round) {
                records[static_cast<std::size_t>(client) * static_cast<std::size_t>(rounds) +
                        static_cast<std::size_t>(round)] = run_session(plan_of(client, round));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return records;
}

std::unique_ptr<conversation> open_session(int port, const std::string& source)
{
    const int fd = connect_loopback(port, source);
    if (fd < 0) {
        return nullptr;
    }
    auto session = std::make_unique<conversation>(fd, fd);
    if (!session->await(prompt_identify, std::chrono::seconds(5))) {
        return nullptr;
    }
    return session;
}

std::unique_ptr<conversation> open_session_in_tries(int port, const std::string& source, int tries,
                                                    std::chrono::milliseconds pause)
{
    for (int tried = 0; tried < tries; ++tried) {
        if (auto session = open_session(port, source)) {
            return session;
        }
        std::this_thread::sleep_for(pause);
    }
    return nullptr;
}

std::vector<std::unique_ptr<conversation>> hold_sessions(int port, const std::string& source,
                                                         int count)
{
    std::vector<std::unique_ptr<conversation>> held;
    for (int tries = 0; tries < 100 * count && static_cast<int>(held.size()) < count; ++tries) {
        if (auto session = open_session(port, source)) {
            held.push_back(std::move(session));
        }
    }
    return held;
}

greeting_kind first_contact(int port, const std::string& source)
{
    const int fd = connect_loopback(port, source);
    if (fd < 0) {
        return greeting_kind::other;
    }
    conversation connection(fd, fd);
    if (connection.await(prompt_identify, std::chrono::seconds(5))) {
        return greeting_kind::prompted;
    }
    const bool closed = connection.read_to_end(std::chrono::seconds(1));
    return closed && connection.received().empty() && !connection.was_reset()
               ? greeting_kind::closed_without_a_byte
               : greeting_kind::other;
}

} // namespace test_support
