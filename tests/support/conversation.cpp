/*
 * Holds one side of a byte exchange over two descriptors, or over one socket used both ways. Reads
 * go through read_some, which waits with poll until a deadline and appends to received_; await and
 * read_to_end loop over it, send writes, and the close methods end one direction. SIGPIPE is
 * ignored for the whole process once the first conversation is built, so a write to a peer that
 * has gone fails with an error instead of a signal.
 */
#include "support/conversation.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

// A program that has exited must not take the test down with SIGPIPE.
void ignore_broken_pipes()
{
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

} // namespace

conversation::conversation(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd)
{
    ignore_broken_pipes();
}

conversation::~conversation()
{
    // For a socket both fields hold the same descriptor, which is closed once, through read_fd_.
    if (write_fd_ >= 0 && write_fd_ != read_fd_) {
        close(write_fd_);
    }
    if (read_fd_ >= 0) {
        close(read_fd_);
    }
}

conversation::read_outcome conversation::read_some(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A descriptor already set to -1 by close_output reads as a timeout, never as a close.
    if (left.count() <= 0 || read_fd_ < 0) {
        return read_outcome::timed_out;
    }
    pollfd ready{read_fd_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    // An interrupted poll or read reports data, so the calling loop retries until the deadline.
    if (polled < 0 && errno == EINTR) {
        return read_outcome::data;
    }
    if (polled <= 0) {
        return read_outcome::timed_out;
    }
    char chunk[4096];
    const ssize_t got = read(read_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
        return read_outcome::data;
    }
    // A peer that reset the connection has closed it as well.
    if (got <= 0) {
        reset_ = got < 0 && errno == ECONNRESET;
        return read_outcome::closed;
    }
    received_.append(chunk, static_cast<std::size_t>(got));
    return read_outcome::data;
}

bool conversation::await(std::string_view text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The search starts after the previous match, so awaiting "a" twice on "aa" matches each a
        // once, and a third await has to read more.
        const auto found = received_.find(text, awaited_end_);
        if (found != std::string::npos) {
            awaited_end_ = found + text.size();
            return true;
        }
        if (read_some(deadline) != read_outcome::data) {
            return false;
        }
    }
}

void conversation::send(std::string_view bytes)
{
    while (!bytes.empty() && write_fd_ >= 0) {
        const ssize_t put = write(write_fd_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // An error such as EPIPE ends the write quietly, leaving the rest unsent.
        if (put <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void conversation::close_input()
{
    end_one_side(write_fd_, SHUT_WR);
}

void conversation::close_output()
{
    end_one_side(read_fd_, SHUT_RD);
}

void conversation::end_one_side(int& fd, int direction)
{
    if (fd < 0) {
        return;
    }
    // A socket carries both sides: only this one ends.
    if (write_fd_ == read_fd_) {
        shutdown(fd, direction);
    } else {
        // A pipe carries one direction only, so it is closed and marked -1, and the destructor and
        // later reads skip it.
        close(fd);
        fd = -1;
    }
}

bool conversation::read_to_end(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    read_outcome outcome = read_outcome::data;
    while (outcome == read_outcome::data) {
        outcome = read_some(deadline);
    }
    // Only an end from the peer, orderly or reset, gives true; running out of time gives false.
    return outcome == read_outcome::closed;
}

} // namespace test_support
