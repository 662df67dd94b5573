// Test support: start a real program with its standard streams on pipes,
// talk to it and collect what it wrote.
#pragma once

#include "support/conversation.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// Where the program's standard output goes.
enum class output_target {
    pipe,     // a pipe that the test reads
    dev_full, // /dev/full: every write fails for want of space
    closed,   // no standard output at all
};

// How SIGPIPE is set for the program: ignored, as systemd starts services,
// or at its default action, as a shell starts commands.
enum class broken_pipe_signal { ignored, default_action };

struct launch_options {
    output_target output = output_target::pipe;
    broken_pipe_signal sigpipe = broken_pipe_signal::ignored;
    // Started as a careless parent would start it: SIGCHLD and SIGALRM
    // ignored, and every signal blocked.
    bool hostile_signals = false;
    // Its own process group, as a shell gives a foreground job, so that a
    // signal can be sent to the whole group.
    bool own_process_group = false;
    // Under a system call filter that answers close_range with ENOSYS, as
    // an old kernel would.
    bool without_close_range = false;
    // As the unprivileged user nobody (65534), as services run; needs root.
    bool run_as_nobody = false;
    // With SIGTERM blocked and pending, as a signal that came while the
    // program executed itself again in place.
    bool sigterm_pending = false;
};

class child_process {
  public:
    child_process(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                  launch_options options = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Standard input and output; with an output that is not a pipe, the
    // test reads nothing on it.
    pid_t pid() const { return pid_; }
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
                                 const std::filesystem::path& workdir, launch_options options);

    pid_t pid_;
    conversation output_;
    conversation errors_;
    bool reaped_ = false;
};

// From now on, in this process and every one it starts, answers one system
// call with ENOSYS, as an old kernel or a strict filter would, and lets
// every other through. False when the kernel takes no such filter.
bool refuse_system_call(int number);

// The words of a command line given in an environment variable, split at
// spaces; empty when the variable is not set.
std::vector<std::string> words_of_environment(const char* variable);

} // namespace test_support
