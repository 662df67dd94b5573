/*
 * Runs programs on pipes and talks to them. conversation reads from one descriptor into a growing
 * buffer until a deadline and writes to another descriptor. child_process forks, puts the child's
 * standard streams on pipes and execs the program. It keeps the parent's pipe ends in two
 * conversations, and it kills and reaps a child that was never waited for. temp_dir, write_file,
 * words_of_environment and visible are small helpers for setting up tests and showing their
 * output.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {

[[noreturn]] void fail_system(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A program that has exited must not take the test down with SIGPIPE.
void ignore_broken_pipes()
{
    // The static initializer runs once per process, even when called from several threads.
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

struct pipe_pair {
    int read_end;
    int write_end;
};

pipe_pair make_pipe()
{
    int fds[2];
    // O_CLOEXEC keeps the originals from leaking through exec. dup2 clears the flag on the copies,
    // so the child's standard streams stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail_system("pipe2");
    }
    return {fds[0], fds[1]};
}

} // namespace

conversation::conversation(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd)
{
    ignore_broken_pipes();
}

conversation::~conversation()
{
    // When one socket serves both ends, it is closed once, through read_fd_.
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
    // A deadline already passed times out without polling.
    if (left.count() <= 0) {
        return read_outcome::timed_out;
    }
    pollfd ready{read_fd_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    // An interrupted poll or read counts as data, so callers loop and recompute the remaining
    // time.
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
        // A read of 0 bytes is end of file.
        return read_outcome::closed;
    }
    received_.append(chunk, static_cast<std::size_t>(got));
    return read_outcome::data;
}

bool conversation::await(std::string_view text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The search starts after the last awaited match, so awaiting "> " twice needs two
        // prompts.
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
    while (!bytes.empty()) {
        const ssize_t put = write(write_fd_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Other write failures end the send silently. With SIGPIPE ignored, a closed peer gives
        // EPIPE rather than a signal.
        if (put <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void conversation::close_input()
{
    if (write_fd_ < 0) {
        return;
    }
    // For a socket, only the write half is shut, so reading still works. A pipe is closed and
    // marked -1, so the destructor and later calls skip it.
    if (write_fd_ == read_fd_) {
        shutdown(write_fd_, SHUT_WR);
    } else {
        close(write_fd_);
        write_fd_ = -1;
    }
}

bool conversation::read_to_end(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    read_outcome outcome = read_outcome::data;
    // Reads until the peer closes or the deadline passes.
    while (outcome == read_outcome::data) {
        outcome = read_some(deadline);
    }
    return outcome == read_outcome::closed;
}

// output_ reads the child's stdout and writes its stdin; errors_ reads its stderr and has no write
// end.
child_process::child_process(started_process started)
    : pid_(started.pid), output_(started.out_fd, started.in_fd), errors_(started.err_fd, -1)
{
}

child_process::child_process(const std::vector<std::string>& argv,
                             const std::filesystem::path& workdir)
    : child_process(start(argv, workdir))
{
}

child_process::started_process child_process::start(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& workdir)
{
    const pipe_pair input_pipe = make_pipe();
    const pipe_pair output_pipe = make_pipe();
    const pipe_pair errors_pipe = make_pipe();
    // The pointers refer to the caller's strings and are built before fork, so the child allocates
    // nothing.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& word : argv) {
        arguments.push_back(const_cast<char*>(word.c_str()));
    }
    arguments.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        fail_system("fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (dup2(input_pipe.read_end, STDIN_FILENO) < 0 ||
            dup2(output_pipe.write_end, STDOUT_FILENO) < 0 ||
            dup2(errors_pipe.write_end, STDERR_FILENO) < 0 || chdir(workdir.c_str()) != 0) {
            // Exit code 126 means the setup after fork failed; 127 means exec itself failed.
            _exit(126);
        }
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    // The parent closes the child's ends so that it reads end of file once the child exits.
    close(input_pipe.read_end);
    close(output_pipe.write_end);
    close(errors_pipe.write_end);
    return {pid, input_pipe.write_end, output_pipe.read_end, errors_pipe.read_end};
}

int child_process::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls every 5 ms until the child is reaped or the deadline passes.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            // The child has been killed and reaped, so the destructor must not wait for it again.
            reaped_ = true;
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A signal gives 128 plus its number; for example, SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

child_process::~child_process()
{
    if (!reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "guichet-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, in the string's writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail_system("mkdtemp");
    }
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fail_system("fopen");
    }
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

std::vector<std::string> words_of_environment(const char* variable)
{
    std::vector<std::string> words;
    const char* value = std::getenv(variable);
    if (value == nullptr) {
        return words;
    }
    std::istringstream stream(value);
    // Words are split at any whitespace, with no quoting.
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

std::string visible(std::string_view bytes)
{
    std::string shown;
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        // A newline is shown as \n followed by a real newline, so that lines stay apart. Other
        // control bytes and 0x7f become \xNN (a tab gives \x09), and bytes from 0x80 up are copied
        // unchanged.
        if (byte == '\n') {
            shown += "\\n\n";
        } else if (code < 0x20 || code == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
            shown += escaped;
        } else {
            shown += byte;
        }
    }
    return shown;
}

} // namespace test_support
