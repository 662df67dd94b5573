// Test support: start a real program, talk to it through pipes or a socket
// the way a person at a terminal would, and collect what it wrote.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// One side of a conversation: bytes go out on write_fd, come back on
// read_fd (the same descriptor for a socket).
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
    // Reads until the peer closes its side. False when the time runs out.
    bool read_to_end(std::chrono::milliseconds timeout);

    const std::string& received() const { return received_; }

  private:
    enum class read_outcome { data, closed, timed_out };
    // Waits for bytes until the deadline and appends what came.
    read_outcome read_some(std::chrono::steady_clock::time_point deadline);

    int read_fd_;
    int write_fd_;
    std::string received_;
    std::size_t awaited_end_ = 0;
};

// A program started with its three standard streams on pipes.
class child_process {
  public:
    child_process(const std::vector<std::string>& argv, const std::filesystem::path& workdir);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    conversation& output() { return output_; }
    conversation& errors() { return errors_; }
    // Waits for the exit and returns the exit status, or 128 + the signal
    // that ended the process; -1 when it was still running at the timeout
    // (it is then killed).
    int wait(std::chrono::milliseconds timeout);

  private:
    struct started_process {
        pid_t pid;
        int in_fd;
        int out_fd;
        int err_fd;
    };
    explicit child_process(started_process started);
    static started_process start(const std::vector<std::string>& argv,
                                 const std::filesystem::path& workdir);

    pid_t pid_;
    conversation output_;
    conversation errors_;
    bool reaped_ = false;
};

// A fresh folder under the system's temporary directory, removed with its
// content at the end of its scope.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);

// The words of a command line given in an environment variable, split at
// spaces; empty when the variable is not set.
std::vector<std::string> words_of_environment(const char* variable);

// Shows control bytes and non-ASCII bytes so that a failing comparison can be read.
std::string visible(std::string_view bytes);

} // namespace test_support
