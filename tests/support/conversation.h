// Test support: one side of a conversation with a program, through pipes or
// a socket, the way a person at a terminal would hold it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace test_support {

// Bytes go out on write_fd and come back on read_fd (the same descriptor
// for a socket). Both are closed at the end.
class conversation {
  public:
    conversation(int read_fd, int write_fd);
    ~conversation();
    conversation(const conversation&) = delete;
    conversation& operator=(const conversation&) = delete;

    // Reads until the bytes received after the last awaited text contain
    // text. False when the peer closes or the time runs out first.
    bool await(std::string_view text, std::chrono::milliseconds timeout);
    // Writes all of bytes; a peer that has gone away is not an error here.
    void send(std::string_view bytes);
    // Ends the input: the peer reads end of file.
    void close_input();
    // Stops reading for good: the peer's next write finds no reader.
    void close_output();
    // Reads until the peer closes its side. False when the time runs out.
    bool read_to_end(std::chrono::milliseconds timeout);
    // True when the last read ended on a reset connection rather than an
    // orderly end.
    bool was_reset() const { return reset_; }

    const std::string& received() const { return received_; }
    // The descriptor read from: the socket itself for a connection.
    int read_descriptor() const { return read_fd_; }

  private:
    enum class read_outcome { data, closed, timed_out };
    // Waits for bytes until the deadline and appends what came.
    read_outcome read_some(std::chrono::steady_clock::time_point deadline);
    // Ends one direction: fd is write_fd_ or read_fd_.
    void end_one_side(int& fd, int direction);

    int read_fd_;
    int write_fd_;
    std::string received_;
    std::size_t awaited_end_ = 0;
    bool reset_ = false;
};

} // namespace test_support
