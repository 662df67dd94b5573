#include "support/booted_system.h"

#include "support/failure.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

using namespace std::chrono_literals;

// The harness names its file systems so, and every cgroup it makes so
// and a number.
constexpr const char* harness_tag = "guichet-harness";
constexpr const char* harness_cgroup_prefix = "guichet-harness-";
// What every file of the package's, and every file the suite writes
// inside, has in its path.
constexpr const char* package_name = "guichet";

std::vector<std::string> lines_of(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of a file, each turned into what of it counts.
std::vector<std::string> sorted_lines(const std::filesystem::path& file,
                                      std::string (*what_counts)(std::istringstream& fields))
{
    std::vector<std::string> kept;
    for (const auto& line : lines_of(file)) {
        std::istringstream fields(line);
        kept.push_back(what_counts(fields));
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

// A mount without its ids, which change.
std::string mount_without_ids(std::istringstream& fields)
{
    std::string id;
    std::string parent;
    std::string rest;
    fields >> id >> parent;
    std::getline(fields, rest);
    return rest;
}

// A controller and the hierarchy it is bound to.
std::string controller_binding(std::istringstream& fields)
{
    std::string name;
    std::string hierarchy;
    fields >> name >> hierarchy;
    return name.append(" ").append(hierarchy);
}

// The mounts of this machine's table that are the harness's: its file
// systems all bear its name. They live in the system's mount namespace; one
// here got out of it.
std::vector<std::string> harness_mount_table()
{
    std::vector<std::string> mounts = sorted_lines("/proc/self/mountinfo", mount_without_ids);
    std::erase_if(mounts, [](const std::string& mount) {
        return mount.find(harness_tag) == std::string::npos;
    });
    return mounts;
}

// Whether a path has the component name, as "/a/name/b" or "/a/name".
bool has_component(const std::string& path, const std::string& name)
{
    const std::string component = "/" + name;
    for (auto at = path.find(component); at != std::string::npos;
         at = path.find(component, at + 1)) {
        const auto end = at + component.size();
        if (end == path.size() || path[end] == '/' || path[end] == '\n') {
            return true;
        }
    }
    return false;
}

// Files under the machine's own folders, changed since a moment, that the
// system inside writes: the package's files, its units' drop-ins, the
// reward and dpkg's records of it all name the package. One of them here
// is a write that got out of the overlay.
std::vector<std::string> package_files_changed_since(std::filesystem::file_time_type moment)
{
    std::vector<std::string> changed;
    for (const char* top : {"/etc", "/usr", "/var", "/opt", "/srv", "/root", "/home"}) {
        std::error_code error;
        auto options = std::filesystem::directory_options::skip_permission_denied;
        for (auto entry = std::filesystem::recursive_directory_iterator(top, options, error);
             !error && entry != std::filesystem::recursive_directory_iterator();
             entry.increment(error)) {
            std::error_code time_error;
            const auto written =
                std::filesystem::symlink_status(entry->path(), time_error).type() ==
                        std::filesystem::file_type::symlink
                    ? moment
                    : entry->last_write_time(time_error);
            if (!time_error && written > moment &&
                entry->path().string().find(package_name) != std::string::npos) {
                changed.push_back("file written: " + entry->path().string());
            }
        }
    }
    return changed;
}

// The cgroups of every hierarchy mounted here that bear a name.
std::vector<std::string> cgroups_named(const std::string& name)
{
    std::vector<std::string> cgroups;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator("/sys/fs/cgroup", error);
         !error && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(error)) {
        if (entry->is_directory() && !entry->is_symlink() &&
            entry->path().filename().string() == name) {
            cgroups.push_back(entry->path().string());
            entry.disable_recursion_pending();
        }
    }
    return cgroups;
}

// What /proc/PID/ns/NAME links to: "pid:[INODE]", say; empty when gone.
std::string namespace_of(const std::string& pid, const char* name)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + name, error).string();
}

// The name of the cgroups the harness made for a process: the component
// of its cgroup paths that bears the harness's name.
std::string harness_cgroup_name(pid_t pid)
{
    for (const auto& line : lines_of("/proc/" + std::to_string(pid) + "/cgroup")) {
        const auto at = line.find(harness_cgroup_prefix);
        if (at != std::string::npos) {
            return line.substr(at, line.find('/', at) - at);
        }
    }
    return {};
}

// The controllers and the hierarchy each is bound to: a hierarchy made
// inside and never mounted here would outlive the namespace if it kept
// cgroups.
std::vector<std::string> hierarchy_bindings()
{
    return sorted_lines("/proc/cgroups", controller_binding);
}

} // namespace

host_traces read_host_traces()
{
    return {harness_mount_table(), hierarchy_bindings()};
}

booted_system::booted_system(std::filesystem::path harness)
    : harness_(std::move(harness)), booted_at_(std::filesystem::file_time_type::clock::now())
{
    booter_ =
        std::make_unique<child_process>(std::vector<std::string>{harness_.string(), "boot"}, "/");
    if (!booter_->output().await("\n", 30s)) {
        throw std::runtime_error("the harness did not boot: " + booter_->output().received());
    }
    init_pid_ = std::stoi(booter_->output().received());
    const command_result booted = [&] {
        child_process waiter({harness_.string(), "wait", std::to_string(init_pid_)}, "/");
        waiter.output().read_to_end(60s);
        waiter.errors().read_to_end(60s);
        return command_result{waiter.wait(60s),
                              waiter.output().received() + waiter.errors().received()};
    }();
    if (booted.status != 0) {
        throw std::runtime_error("the system inside did not come up: " + booted.output);
    }
    cgroup_name_ = harness_cgroup_name(init_pid_);
    pid_namespace_ = namespace_of(std::to_string(init_pid_), "pid");
    if (cgroup_name_.empty() || pid_namespace_.empty()) {
        throw std::runtime_error("the system inside runs in no cgroup or PID namespace of its own");
    }
}

booted_system::~booted_system()
{
    try {
        stop();
    } catch (const std::exception&) {
        // The destructor must not throw; the suite's own stop reports.
    }
}

command_result booted_system::run(const std::vector<std::string>& command,
                                  std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv{harness_.string(), "enter", std::to_string(init_pid_)};
    argv.insert(argv.end(), command.begin(), command.end());
    child_process process(argv, "/");
    process.output().close_input();
    process.output().read_to_end(timeout);
    process.errors().read_to_end(timeout);
    const int status = process.wait(timeout);
    return {status, process.output().received() + process.errors().received()};
}

command_result booted_system::shell(const std::string& script, std::chrono::milliseconds timeout)
{
    return run({"/bin/sh", "-c", script}, timeout);
}

std::filesystem::path booted_system::outside(const std::string& inside_path) const
{
    return std::filesystem::path("/proc") / std::to_string(init_pid_) / "root" /
           std::filesystem::path(inside_path).relative_path();
}

void booted_system::write_file(const std::string& inside_path, std::string_view content,
                               unsigned mode)
{
    const auto path = outside(inside_path);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    stream.close();
    if (!stream) {
        throw std::runtime_error("could not write " + path.string());
    }
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

void booted_system::stop()
{
    if (!booter_) {
        return;
    }
    child_process stopper({harness_.string(), "stop", std::to_string(init_pid_)}, "/");
    stopper.output().read_to_end(60s);
    stopper.errors().read_to_end(60s);
    const int stopped = stopper.wait(60s);
    // The booter ends with the init it started.
    booter_->wait(30s);
    booter_.reset();
    if (stopped != 0) {
        throw std::runtime_error("the harness could not stop: " + stopper.errors().received());
    }
}

std::vector<std::string> booted_system::leftovers(const host_traces& before) const
{
    std::vector<std::string> left;
    if (std::filesystem::exists("/proc/" + std::to_string(init_pid_))) {
        left.push_back("process " + std::to_string(init_pid_) + " still runs");
    }
    // The system's processes: those of its cgroups, or of its PID namespace.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        for (const auto& line : lines_of(entry.path() / "cgroup")) {
            if (has_component(line, cgroup_name_)) {
                std::string trace = "process ";
                left.push_back(trace.append(name).append(" runs in ").append(line));
                break;
            }
        }
        if (namespace_of(name, "pid") == pid_namespace_) {
            left.push_back("process " + name + " runs in the system's PID namespace");
        }
    }
    if (harness_mount_table() != before.harness_mounts) {
        left.emplace_back("a mount of the harness's is in this machine's table");
    }
    for (const auto& cgroup : cgroups_named(cgroup_name_)) {
        left.push_back("cgroup: " + cgroup);
    }
    // The kernel lets go of a hierarchy a moment after its last mount.
    for (int tries = 0; tries < 50 && hierarchy_bindings() != before.hierarchies; ++tries) {
        std::this_thread::sleep_for(100ms);
    }
    if (hierarchy_bindings() != before.hierarchies) {
        left.emplace_back("a cgroup hierarchy made inside still exists");
    }
    const auto changed = package_files_changed_since(booted_at_);
    left.insert(left.end(), changed.begin(), changed.end());
    return left;
}

} // namespace test_support
