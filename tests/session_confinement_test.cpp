// A process confined as a session is: every call its dialogue never makes
// is refused with EPERM and noted, and the process lives on to say so; the
// calls of its dialogue go through; its limits are a session's. Each row
// runs in a process of its own, forked from the test and confined as the
// daemon's sessions are, with a socket for its standard input and output.
// The filter is also run on calls of other architectures, which this
// machine's kernel may not take, through a classic-BPF interpreter of the
// subset it is written in.

#include "session_confinement.h"

#include "login_dialogue.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/audit.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::temp_dir;
using test_support::write_file;

// The kernel's description of a call, as the filter reads it.
seccomp_data call_of(std::uint32_t arch, int number, std::uint64_t first = 0,
                     std::uint64_t third = 0)
{
    seccomp_data call{};
    call.arch = arch;
    call.nr = number;
    call.args[0] = first;
    call.args[2] = third;
    return call;
}

// Runs the filter, of the subset it is written in (loads of a word of the
// call's description, jumps on equality, on greater or equal and on a bit
// set, returns of a constant), on one call. Its verdict; nothing when the
// filter does what the kernel would refuse.
std::optional<std::uint32_t> run_filter(const confinement_filter& filter, const seccomp_data& call)
{
    std::uint32_t accumulator = 0;
    for (int pc = 0; pc < filter.length;) {
        const sock_filter& step = filter.code[pc];
        switch (step.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (step.k % 4 != 0 || step.k + 4 > sizeof call) {
                return std::nullopt;
            }
            std::memcpy(&accumulator, reinterpret_cast<const char*>(&call) + step.k, 4);
            ++pc;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += 1 + (accumulator == step.k ? step.jt : step.jf);
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += 1 + (accumulator >= step.k ? step.jt : step.jf);
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
            pc += 1 + ((accumulator & step.k) != 0 ? step.jt : step.jf);
            break;
        case BPF_RET | BPF_K: return step.k;
        default: return std::nullopt;
        }
    }
    return std::nullopt; // ran off the end
}

struct verdict_case {
    const char* label;
    seccomp_data call;
    bool allowed;
};

constexpr std::uint64_t log_descriptor_allowed = GUICHET_SANITIZED;

// The filter's verdicts on calls that no process on this machine could
// make (i386 and x32 calls, where the kernel takes none), and on the
// arguments it looks at.
TEST(ConfinementFilter, RefusesOtherArchitecturesAndLooksAtArguments)
{
    confinement_filter filter;
    build_confinement_filter(filter);
    const verdict_case table[] = {
        {"Read", call_of(AUDIT_ARCH_X86_64, __NR_read), true},
        {"Exit", call_of(AUDIT_ARCH_X86_64, __NR_exit_group), true},
        {"I386CallOfAnAllowedNumber", call_of(AUDIT_ARCH_I386, __NR_time), false},
        {"I386CallOfReadsNumber", call_of(AUDIT_ARCH_I386, __NR_read), false},
        {"X32Read", call_of(AUDIT_ARCH_X86_64, 0x40000000 | __NR_read), false},
        {"X32Write", call_of(AUDIT_ARCH_X86_64, 0x40000000 | __NR_write, 1), false},
        {"NegativeNumber", call_of(AUDIT_ARCH_X86_64, -1), false},
        {"Socket", call_of(AUDIT_ARCH_X86_64, __NR_socket), false},
        {"Execve", call_of(AUDIT_ARCH_X86_64, __NR_execve), false},
        {"Clone", call_of(AUDIT_ARCH_X86_64, __NR_clone), false},
        {"Kill", call_of(AUDIT_ARCH_X86_64, __NR_kill), false},
        {"Ptrace", call_of(AUDIT_ARCH_X86_64, __NR_ptrace), false},
        {"WriteToTheConnection", call_of(AUDIT_ARCH_X86_64, __NR_write, 1), true},
        // The kernel reads an int descriptor: the high half is not its.
        {"WriteToTheConnectionHighHalfSet",
         call_of(AUDIT_ARCH_X86_64, __NR_write, 0x100000000ULL | 1), true},
        {"WriteToStandardInput", call_of(AUDIT_ARCH_X86_64, __NR_write, 0), false},
        {"WriteToTheLog", call_of(AUDIT_ARCH_X86_64, __NR_write, 2), log_descriptor_allowed != 0},
        {"WriteToAnotherDescriptor", call_of(AUDIT_ARCH_X86_64, __NR_write, 3), false},
        {"ShutdownOfTheConnection", call_of(AUDIT_ARCH_X86_64, __NR_shutdown, 1), true},
        {"ShutdownOfAnotherDescriptor", call_of(AUDIT_ARCH_X86_64, __NR_shutdown, 4), false},
        {"OpenReadOnly",
         call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
         true},
        {"OpenWriting", call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_WRONLY), false},
        {"OpenReadingAndWriting", call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_RDWR), false},
        {"OpenWithBothAccessBits", call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_ACCMODE), false},
        {"OpenCreating", call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_CREAT), false},
        {"OpenTruncating", call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_TRUNC), false},
        {"OpenAppending", call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_APPEND), false},
        {"OpenAnUnnamedFile", call_of(AUDIT_ARCH_X86_64, __NR_openat, 0, O_TMPFILE), false},
        {"MprotectToExecutable", call_of(AUDIT_ARCH_X86_64, __NR_mprotect, 0, PROT_EXEC), false},
        {"MmapExecutable", call_of(AUDIT_ARCH_X86_64, __NR_mmap, 0, PROT_READ | PROT_EXEC), false},
    };
    for (const verdict_case& row : table) {
        SCOPED_TRACE(row.label);
        const std::optional<std::uint32_t> verdict = run_filter(filter, row.call);
        ASSERT_TRUE(verdict.has_value()) << "the kernel would not run this filter";
        EXPECT_EQ(*verdict, row.allowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_TRAP);
    }
    // Every jump lands in the program, whose last instruction returns.
    ASSERT_GT(filter.length, 0);
    ASSERT_LE(filter.length, confinement_filter_capacity);
    for (int pc = 0; pc < filter.length; ++pc) {
        const sock_filter& step = filter.code[pc];
        if (BPF_CLASS(step.code) == BPF_JMP) {
            EXPECT_LT(pc + 1 + step.jt, filter.length) << pc;
            EXPECT_LT(pc + 1 + step.jf, filter.length) << pc;
        }
    }
    EXPECT_EQ(BPF_CLASS(filter.code[filter.length - 1].code), BPF_RET);
}

// What a confined process finds at hand, made before the fork.
struct attempt_context {
    // A process of the test's own, to signal or trace.
    pid_t victim;
    // A page of memory, readable and writable.
    void* page;
    // A file to open, and a folder to create one in.
    std::string readable;
    std::string folder;
};

// One call, as the confined process makes it: its result, negative with
// errno set when it failed.
using attempt = long (*)(const attempt_context&);

// How the attempt came out, as the confined process reported it in its
// exit status; or how it died.
struct attempt_report {
    bool reported = false;
    int error = 0;
    bool noted = false;
    std::string death;
};

constexpr int not_confined = 255;

// Runs body in a forked process confined as a session, standard input and
// output on one end of a socket pair whose other end holds a byte to read;
// returns its wait status. The process only reports through its status:
// what it writes to its connection nobody reads.
int run_confined(int (*body)(const attempt_context&, attempt), const attempt_context& context,
                 attempt try_call, int descriptor_for_output = -1)
{
    int connection[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection) != 0 ||
        write(connection[0], "x", 1) != 1) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        // Nothing else of the test's stays open, as nothing of the
        // daemon's stays open in a session.
        if (dup2(connection[1], STDIN_FILENO) < 0 ||
            dup2(descriptor_for_output >= 0 ? descriptor_for_output : connection[1],
                 STDOUT_FILENO) < 0 ||
            close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
            _exit(not_confined);
        }
        session_confinement confinement;
        if (prepare_confined_sessions(confinement) != 0 || confine_session(confinement) != 0) {
            _exit(not_confined);
        }
        _exit(body(context, try_call));
    }
    close(connection[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(connection[0]);
    return status;
}

// The report: whether the confinement noted a refusal, and the errno of a
// failed call (0 when it went through).
int report_attempt(const attempt_context& context, attempt try_call)
{
    errno = 0;
    const long result = try_call(context);
    const int error = result < 0 ? errno : 0;
    return (ran_into_confinement() ? 128 : 0) | (error & 127);
}

attempt_report confined_attempt(attempt try_call, const attempt_context& context)
{
    const int status = run_confined(report_attempt, context, try_call);
    attempt_report report;
    if (WIFEXITED(status) && WEXITSTATUS(status) != not_confined) {
        report.reported = true;
        report.noted = (WEXITSTATUS(status) & 128) != 0;
        report.error = WEXITSTATUS(status) & 127;
    } else if (WIFEXITED(status)) {
        report.death = "could not be confined";
    } else if (WIFSIGNALED(status)) {
        report.death = std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
    }
    return report;
}

// A call through the i386 entry (int 0x80), which a 64-bit process may
// make: its number 201 is geteuid32 there, and time on x86-64, which the
// filter allows; only the architecture's check refuses it.
long i386_geteuid(const attempt_context& /*context*/)
{
    long result = 201;
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

// Whether this kernel takes i386 calls at all: without its emulation, the
// instruction kills the process, confined or not.
bool i386_calls_exist()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(i386_geteuid({}) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // (Under the sanitizers, the process reports the fault and exits.)
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A new process from a call that should fail: one that succeeds leaves
// its child to end at once.
long forked(long result)
{
    if (result == 0) {
        _exit(0);
    }
    return result;
}

long open_with(const attempt_context& context, int flags)
{
    return openat(AT_FDCWD, context.readable.c_str(), flags);
}

long create_with(const attempt_context& context, int flags)
{
    return openat(AT_FDCWD, (context.folder + "/created").c_str(), flags, 0600);
}

struct call_case {
    const char* label;
    attempt try_call;
    // Refused with EPERM and noted, or through and not noted.
    bool refused;
};

void PrintTo(const call_case& row, std::ostream* stream)
{
    *stream << row.label;
}

const call_case refused_calls[] = {
    {"SocketOfTheInternet",
     [](const attempt_context&) -> long { return socket(AF_INET, SOCK_STREAM, 0); }, true},
    {"SocketOfTheMachine",
     [](const attempt_context&) -> long { return socket(AF_UNIX, SOCK_DGRAM, 0); }, true},
    {"Execve",
     [](const attempt_context&) -> long {
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         return execve("/bin/true", argv, environ);
     },
     true},
    {"Fork", [](const attempt_context&) -> long { return forked(fork()); }, true},
    {"Clone",
     [](const attempt_context&) -> long { return forked(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); },
     true},
    {"Clone3",
     [](const attempt_context&) -> long {
         clone_args args{};
         args.exit_signal = SIGCHLD;
         return forked(syscall(SYS_clone3, &args, sizeof args));
     },
     true},
    {"Vfork", [](const attempt_context&) -> long { return forked(syscall(SYS_vfork)); }, true},
    {"OpenForWriting", [](const attempt_context& c) -> long { return open_with(c, O_WRONLY); },
     true},
    {"OpenForReadingAndWriting",
     [](const attempt_context& c) -> long { return open_with(c, O_RDWR); }, true},
    {"OpenForAppending",
     [](const attempt_context& c) -> long { return open_with(c, O_WRONLY | O_APPEND); }, true},
    {"OpenTruncating",
     [](const attempt_context& c) -> long { return open_with(c, O_RDONLY | O_TRUNC); }, true},
    {"OpenCreating",
     [](const attempt_context& c) -> long { return create_with(c, O_WRONLY | O_CREAT); }, true},
    {"OpenCreatingReadOnly",
     [](const attempt_context& c) -> long { return create_with(c, O_RDONLY | O_CREAT); }, true},
    {"OpenAnUnnamedFile",
     [](const attempt_context& c) -> long {
         return openat(AT_FDCWD, c.folder.c_str(), O_TMPFILE | O_RDWR, 0600);
     },
     true},
    {"OldOpen",
     [](const attempt_context& c) -> long {
         return syscall(SYS_open, c.readable.c_str(), O_RDONLY);
     },
     true},
    {"Creat",
     [](const attempt_context& c) -> long {
         return syscall(SYS_creat, (c.folder + "/created").c_str(), 0600);
     },
     true},
    {"Openat2",
     [](const attempt_context& c) -> long {
         open_how how{};
         how.flags = O_RDONLY;
         return syscall(SYS_openat2, AT_FDCWD, c.readable.c_str(), &how, sizeof how);
     },
     true},
    {"KillOfAnotherProcess",
     [](const attempt_context& c) -> long { return kill(c.victim, SIGKILL); }, true},
    {"TgkillOfAnotherProcess",
     [](const attempt_context& c) -> long {
         return syscall(SYS_tgkill, c.victim, c.victim, SIGKILL);
     },
     true},
    {"PtraceOfAnotherProcess",
     [](const attempt_context& c) -> long {
         return ptrace(PTRACE_ATTACH, c.victim, nullptr, nullptr);
     },
     true},
    {"PtraceOfItself",
     [](const attempt_context&) -> long { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); },
     true},
    {"MprotectToExecutable",
     [](const attempt_context& c) -> long { return mprotect(c.page, 4096, PROT_READ | PROT_EXEC); },
     true},
    {"MmapExecutable",
     [](const attempt_context&) -> long {
         void* const mapped =
             mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return mapped == MAP_FAILED ? -1 : 0;
     },
     true},
#if !GUICHET_SANITIZED
    {"WriteToTheLog", [](const attempt_context&) -> long { return write(STDERR_FILENO, "", 0); },
     true},
#endif
    {"ShutdownOfTheLog",
     [](const attempt_context&) -> long { return shutdown(STDERR_FILENO, SHUT_RDWR); }, true},
    {"MakeItselfDumpable",
     [](const attempt_context&) -> long { return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }, true},
    {"ChangeItsLimits",
     [](const attempt_context&) -> long {
         const rlimit fewer{4, 4};
         return setrlimit(RLIMIT_NOFILE, &fewer);
     },
     true},
    {"X32Call", [](const attempt_context&) -> long { return syscall(0x40000000L | SYS_getpid); },
     true},
    {"I386Call", i386_geteuid, true},
};

const call_case dialogue_calls[] = {
    {"ReadTheConnection",
     [](const attempt_context&) -> long {
         char byte = 0;
         return read(STDIN_FILENO, &byte, 1);
     },
     false},
    {"WriteTheConnection",
     [](const attempt_context&) -> long { return write(STDOUT_FILENO, "y", 1); }, false},
    {"PollTheConnection",
     [](const attempt_context&) -> long {
         pollfd readable{STDIN_FILENO, POLLIN, 0};
         return poll(&readable, 1, 0);
     },
     false},
    {"ShutdownOfTheConnection",
     [](const attempt_context&) -> long { return shutdown(STDOUT_FILENO, SHUT_WR); }, false},
    {"OpenReadOnly",
     [](const attempt_context& c) -> long {
         return open_with(c, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
     },
     false},
    {"LookAtADescriptor",
     [](const attempt_context&) -> long {
         struct stat status {};
         return fstat(STDIN_FILENO, &status);
     },
     false},
    {"CloseADescriptor", [](const attempt_context&) -> long { return close(STDIN_FILENO); }, false},
    {"TheRewardRead",
     [](const attempt_context&) -> long {
         const int problem = reward_file_problem();
         errno = problem > 0 ? problem : EINVAL;
         return problem == no_failure ? 0 : -1;
     },
     false},
    {"LiftTheAlarm", [](const attempt_context&) -> long { return alarm(0); }, false},
    {"ClockFromTheKernel",
     [](const attempt_context&) -> long {
         timespec now{};
         timeval also{};
         return syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) |
                syscall(SYS_gettimeofday, &also, nullptr) |
                (syscall(SYS_time, nullptr) < 0 ? -1 : 0);
     },
     false},
#if GUICHET_SANITIZED
    {"WriteToTheLog", [](const attempt_context&) -> long { return write(STDERR_FILENO, "", 0); },
     false},
#endif
};

class ConfinedCall : public testing::TestWithParam<call_case> {
  protected:
    void SetUp() override
    {
        write_file(folder_.path() / "flag.txt", "confined reward\n");
        victim_ = fork();
        if (victim_ == 0) {
            pause();
            _exit(0);
        }
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no descriptor
        page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page_, MAP_FAILED);
        // The reward is read from the working folder.
        was_in_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
    }
    void TearDown() override
    {
        kill(victim_, SIGKILL);
        waitpid(victim_, nullptr, 0);
        munmap(page_, 4096);
        std::filesystem::current_path(was_in_);
    }

    attempt_context context() const
    {
        return {victim_, page_, (folder_.path() / "flag.txt").string(), folder_.path().string()};
    }

    // Whether the victim still runs: neither killed nor stopped by a trace.
    bool victim_untouched() const
    {
        int status = 0;
        return waitpid(victim_, &status, WNOHANG | WUNTRACED) == 0;
    }

    temp_dir folder_;
    std::filesystem::path was_in_;
    pid_t victim_ = -1;
    void* page_ = nullptr;
};

TEST_P(ConfinedCall, IsRefusedOrGoesThroughAsTheDialogueNeeds)
{
    const call_case& row = GetParam();
    if (row.try_call == i386_geteuid && !i386_calls_exist()) {
        GTEST_SKIP() << "this kernel takes no i386 calls";
    }
    const attempt_report report = confined_attempt(row.try_call, context());
    ASSERT_TRUE(report.reported) << "the process did not live on to report: " << report.death;
    if (row.refused) {
        EXPECT_EQ(report.error, EPERM) << std::strerror(report.error);
        EXPECT_TRUE(report.noted) << "the refusal was not noted";
    } else {
        EXPECT_EQ(report.error, 0) << std::strerror(report.error);
        EXPECT_FALSE(report.noted) << "a call of the dialogue was taken for a refusal";
    }
    EXPECT_TRUE(victim_untouched());
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "created"));
    std::ifstream reward(folder_.path() / "flag.txt");
    std::string line;
    EXPECT_TRUE(std::getline(reward, line) && line == "confined reward") << "the file was changed";
}

INSTANTIATE_TEST_SUITE_P(Refused, ConfinedCall, testing::ValuesIn(refused_calls),
                         [](const auto& row_info) { return std::string(row_info.param.label); });
INSTANTIATE_TEST_SUITE_P(OfTheDialogue, ConfinedCall, testing::ValuesIn(dialogue_calls),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

// A session's limits and its confinement, as the kernel shows them in
// /proc for a confined process that waits on its connection.
TEST(SessionLimits, AreShownByTheKernel)
{
    int connection[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
    const pid_t child = fork();
    if (child == 0) {
        session_confinement confinement;
        if (dup2(connection[1], STDIN_FILENO) < 0 || dup2(connection[1], STDOUT_FILENO) < 0 ||
            close_range(STDERR_FILENO + 1, ~0U, 0) != 0 ||
            prepare_confined_sessions(confinement) != 0 || confine_session(confinement) != 0) {
            _exit(not_confined);
        }
        // Says that it is confined with a byte, and waits for the end.
        char byte = 0;
        _exit(write(STDOUT_FILENO, "c", 1) == 1 && read(STDIN_FILENO, &byte, 1) == 0 ? 0 : 1);
    }
    close(connection[1]);
    char byte = 0;
    ASSERT_EQ(read(connection[0], &byte, 1), 1) << "the process was not confined";
    const std::string proc = "/proc/" + std::to_string(child);
    std::ifstream status(proc + "/status");
    std::string all;
    for (std::string line; std::getline(status, line);) {
        all += line + "\n";
    }
    EXPECT_NE(all.find("\nNoNewPrivs:\t1\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\nSeccomp:\t2\n"), std::string::npos) << all;
    struct limit_row {
        const char* name;
        std::string soft;
        std::string hard;
    };
    const std::string address_space =
        GUICHET_SANITIZED ? "unlimited" : std::to_string(session_address_space);
    const limit_row rows[] = {
        {"Max processes", "0", "0"},
        {"Max file size", "0", "0"},
        {"Max open files", std::to_string(session_descriptors),
         std::to_string(session_descriptors)},
        {"Max core file size", "0", "0"},
        {"Max cpu time", std::to_string(session_cpu_seconds),
         std::to_string(session_cpu_seconds + 1)},
        {"Max address space", address_space, address_space},
    };
    std::ifstream limits(proc + "/limits");
    std::string shown;
    for (std::string line; std::getline(limits, line);) {
        shown += line + "\n";
    }
    for (const limit_row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto at = shown.find(std::string("\n") + row.name + " ");
        ASSERT_NE(at, std::string::npos) << shown;
        std::istringstream fields(shown.substr(at + 1 + std::strlen(row.name)));
        std::string soft;
        std::string hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, row.soft);
        EXPECT_EQ(hard, row.hard);
    }
    close(connection[0]);
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    EXPECT_EQ(wait_status, 0);
}

// The limits at work: the descriptors run out, a byte written to a file
// ends the process by SIGXFSZ (and the file stays empty), and two seconds
// of CPU end it by SIGXCPU.
TEST(SessionLimits, HoldAtWork)
{
    temp_dir folder;
    write_file(folder.path() / "flag.txt", "limited\n");
    const attempt_context context{-1, nullptr, (folder.path() / "flag.txt").string(),
                                  folder.path().string()};

    const int opened = run_confined(
        [](const attempt_context& c, attempt) {
            // Each left open, until the process ends.
            int count = 0;
            for (int fd = openat(AT_FDCWD, c.readable.c_str(), O_RDONLY); fd >= 0;
                 fd = openat(AT_FDCWD, c.readable.c_str(), O_RDONLY)) {
                ++count;
            }
            return errno == EMFILE ? count : 100 + errno;
        },
        context, nullptr);
    // Standard input, output and error are open already.
    EXPECT_TRUE(WIFEXITED(opened));
    EXPECT_EQ(WEXITSTATUS(opened), session_descriptors - 3);

    const std::string written = (folder.path() / "written").string();
    const int file = open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int wrote =
        run_confined([](const attempt_context&,
                        attempt) { return write(STDOUT_FILENO, "x", 1) == 1 ? 0 : 100 + errno; },
                     context, nullptr, file);
    close(file);
    EXPECT_TRUE(WIFSIGNALED(wrote) && WTERMSIG(wrote) == SIGXFSZ) << wrote;
    EXPECT_EQ(std::filesystem::file_size(written), 0U);

    const int spun = run_confined(
        [](const attempt_context&, attempt) {
            volatile unsigned long turns = 0;
            for (;;) {
                turns = turns + 1;
            }
            return 0;
        },
        context, nullptr);
    EXPECT_TRUE(WIFSIGNALED(spun) && WTERMSIG(spun) == SIGXCPU) << spun;
}

} // namespace
