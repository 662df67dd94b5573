/*
 * Starts a program in a forked child with its standard input, output and error wired to pipes,
 * applying the launch options between fork and exec, and gives the test the parent's ends wrapped
 * as the child's input/output and error streams. start does the forking and returns the pid and
 * descriptors, which the delegating constructor takes over. wait reaps the child within a deadline
 * or kills it. The destructor kills and reaps any child that wait never reaped.
 */
#include "support/child_process.h"

#include "support/failure.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {

struct pipe_pair {
    int read_end;
    int write_end;
};

// O_CLOEXEC keeps the parent's ends from leaking into the program; only the copies dup2 puts on
// descriptors 0 to 2 stay open across exec.
pipe_pair make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail_system("pipe2");
    }
    return {fds[0], fds[1]};
}

// The descriptor that becomes the program's standard output, and the end
// that the test reads (-1 when it reads nothing).
pipe_pair make_output(output_target target)
{
    // /dev/full makes every write of the program fail with ENOSPC, and nothing is read back; for
    // closed, both ends are -1, and the child closes its standard output.
    switch (target) {
    case output_target::pipe: return make_pipe();
    case output_target::dev_full: {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0) {
            fail_system("open /dev/full");
        }
        return {-1, full};
    }
    case output_target::closed: break;
    }
    return {-1, -1};
}

} // namespace

child_process::child_process(started_process started)
    : pid_(started.pid), output_(started.out_fd, started.in_fd), errors_(started.err_fd, -1)
{
}

child_process::child_process(const std::vector<std::string>& argv,
                             const std::filesystem::path& workdir, launch_options options)
    : child_process(start(argv, workdir, options))
{
}

child_process::started_process child_process::start(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& workdir,
                                                    launch_options options)
{
    const pipe_pair input_pipe = make_pipe();
    const pipe_pair output_pipe = make_output(options.output);
    const pipe_pair errors_pipe = make_pipe();
    // The pointers lead into argv's own strings, so argv must outlive the exec; building them
    // before fork leaves the child no allocation to make.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& word : argv) {
        arguments.push_back(const_cast<char*>(word.c_str()));
    }
    arguments.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        fail_system("fork");
    }
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        const bool output_ready = output_pipe.write_end < 0
                                      ? close(STDOUT_FILENO) == 0 || errno == EBADF
                                      : dup2(output_pipe.write_end, STDOUT_FILENO) >= 0;
        struct sigaction broken_pipe {};
        broken_pipe.sa_handler = options.sigpipe == broken_pipe_signal::ignored ? SIG_IGN : SIG_DFL;
        // A failure to redirect, to set SIGPIPE, to change folder or to get a process group of its
        // own ends the child with 126 before the program runs.
        if (dup2(input_pipe.read_end, STDIN_FILENO) < 0 || !output_ready ||
            dup2(errors_pipe.write_end, STDERR_FILENO) < 0 ||
            sigaction(SIGPIPE, &broken_pipe, nullptr) != 0 || chdir(workdir.c_str()) != 0 ||
            (options.own_process_group && setpgid(0, 0) != 0)) {
            _exit(126);
        }
        // Ignored dispositions and the blocked mask both survive exec, so the program starts with
        // every signal blocked and SIGCHLD and SIGALRM ignored.
        if (options.hostile_signals) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigset_t all;
            sigfillset(&all);
            if (sigaction(SIGCHLD, &ignore, nullptr) != 0 ||
                sigaction(SIGALRM, &ignore, nullptr) != 0 ||
                sigprocmask(SIG_SETMASK, &all, nullptr) != 0) {
                _exit(126);
            }
        }
        // Blocking SIGTERM before sending it leaves it pending, not delivered, when the program
        // starts.
        if (options.sigterm_pending) {
            sigset_t terminate;
            sigemptyset(&terminate);
            sigaddset(&terminate, SIGTERM);
            if (sigprocmask(SIG_BLOCK, &terminate, nullptr) != 0 || kill(getpid(), SIGTERM) != 0) {
                _exit(126);
            }
        }
        if (options.run_as_nobody &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(127);
        }
        // The filter goes on last, after the identity change, so only the program's own
        // close_range calls get ENOSYS.
        if (options.without_close_range && !refuse_system_call(__NR_close_range)) {
            _exit(126);
        }
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    // Closing the child's ends here lets the test's reads see end-of-file once the program and its
    // children have closed theirs.
    close(input_pipe.read_end);
    if (output_pipe.write_end >= 0) {
        close(output_pipe.write_end);
    }
    close(errors_pipe.write_end);
    return {child, input_pipe.write_end, output_pipe.read_end, errors_pipe.read_end};
}

int child_process::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls every 5 ms. Past the deadline it kills and reaps the child and returns -1.
        // Otherwise it returns the exit code, or 128 plus the signal: killed by SIGTERM (15) gives
        // 143.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

// Reaping here keeps an unwaited child from staying a zombie.
child_process::~child_process()
{
    if (!reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

// A filter for the program's own system calls (it runs natively).
bool refuse_system_call(int number)
{
    // Loads the call's number. On a match, the jump falls through to the ENOSYS return, and
    // otherwise it skips one instruction to allow.
    sock_filter instructions[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{sizeof instructions / sizeof instructions[0], instructions};
    // The kernel lets an unprivileged process install a filter only once no_new_privs is set.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Splits the variable's value on whitespace, giving no words when it is unset.
std::vector<std::string> words_of_environment(const char* variable)
{
    std::vector<std::string> words;
    const char* value = std::getenv(variable);
    if (value == nullptr) {
        return words;
    }
    std::istringstream stream(value);
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

} // namespace test_support
