// Test support: this machine's systemd booted in namespaces of its own by the
// test harness (tests/deployed/harness), for tests of what is deployed.
#pragma once

#include "support/child_process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

struct command_result {
    int status = -1;
    // Standard output, then standard error.
    std::string output;
};

// What of this machine's a booted system could change, read before it
// boots and compared after it is gone: the mounts of the harness's own file
// systems in this machine's table, and which controllers have a hierarchy
// of their own. Only the system's own traces count: other work on the
// machine, another booted system among it, mounts, makes cgroups and
// installs packages meanwhile.
struct host_traces {
    std::vector<std::string> harness_mounts;
    std::vector<std::string> hierarchies;
};

class booted_system {
  public:
    // Boots and waits until the system inside runs. Throws when it cannot.
    explicit booted_system(std::filesystem::path harness);
    ~booted_system();
    booted_system(const booted_system&) = delete;
    booted_system& operator=(const booted_system&) = delete;

    // Runs a command inside, as root, and collects what it wrote.
    command_result run(const std::vector<std::string>& command,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The same, through sh -c.
    command_result shell(const std::string& script,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Where a path inside can be reached from this machine.
    std::filesystem::path outside(const std::string& inside_path) const;
    // Writes a file inside, making its folders.
    void write_file(const std::string& inside_path, std::string_view content, unsigned mode);

    // Ends the system and everything in it, and removes its cgroups.
    void stop();
    // What is left of it on this machine, once stopped; empty when nothing.
    std::vector<std::string> leftovers(const host_traces& before) const;

  private:
    std::filesystem::path harness_;
    std::unique_ptr<child_process> booter_;
    pid_t init_pid_ = -1;
    // The system's own: the name of the cgroups the harness made for it
    // ("guichet-harness-PID"), and its PID namespace ("pid:[INODE]").
    std::string cgroup_name_;
    std::string pid_namespace_;
    std::filesystem::file_time_type booted_at_;
};

host_traces read_host_traces();

} // namespace test_support
