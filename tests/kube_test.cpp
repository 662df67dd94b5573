// The container image and the Kubernetes manifests as deployed: the image
// built by podman from the Containerfile, the manifests rendered by kubectl
// kustomize with the suite's overlay (tests/kube/overlay) and played by
// podman kube play, in namespaces of the suite's own (tests/kube/harness),
// and the players' port used as remote users use it. At the end nothing of
// it may remain on this machine. Needs root, podman and kubectl; skipped
// otherwise.

#include "support/child_process.h"
#include "support/conversation.h"
#include "support/dialogue_texts.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/probe_port.h"
#include "support/proxy_headers.h"
#include "support/served_session.h"
#include "support/visible.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr const char* image_tag = "localhost/guichet:kube-test";
constexpr const char* container_name = "guichet-pod-0-guichetd";
// The published port, in the suite's own network namespace.
constexpr int players_port = 14141;
// The port the daemon listens on in its container.
constexpr int container_players_port = 4141;
constexpr int probes_port = 8081;
// What podman 4.3 writes into flag.txt from the overlay's Secret: its data
// as it stands in the YAML.
const std::string reward_line = "a3ViZS1yZXdhcmQtbGluZQ==";

struct run_result {
    int status = -1;
    std::string output;
};

run_result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 300s)
{
    child_process process(argv, std::filesystem::current_path());
    process.output().close_input();
    run_result result;
    process.output().read_to_end(timeout);
    process.errors().read_to_end(10s);
    result.status = process.wait(10s);
    result.output = process.output().received() + process.errors().received();
    return result;
}

std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The mounts of this machine's table that would be the suite's, had any
// got out of its namespace: those of its folder, or of the harness's own
// file systems, or of the pod's network namespace.
std::string suite_mounts(const std::string& dir, const std::string& pod_network)
{
    std::istringstream table(file_text("/proc/self/mountinfo"));
    std::string found;
    for (std::string line; std::getline(table, line);) {
        if (line.find(dir) != std::string::npos ||
            line.find("guichet-kube-") != std::string::npos ||
            (!pod_network.empty() && line.find(pod_network) != std::string::npos)) {
            found += line + "\n";
        }
    }
    return found;
}

// The suite's namespaces, the image and the pod, made once.
struct kube_setup {
    std::string why_not;
    std::string dir;
    std::string harness = GUICHET_KUBE_HARNESS;
    pid_t holder = -1;
    bool played = false;
    // Where every process of the suite's runs (tests/kube/harness).
    std::string cgroup;
    // The pod's network namespace: "net:[INODE]", and its name in /run/netns.
    std::string pod_network;
    std::string pod_network_name;

    run_result podman(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout = 300s) const
    {
        std::vector<std::string> argv{harness, "podman", dir};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv, timeout);
    }
};
kube_setup* kube = nullptr;

bool command_exists(const std::string& name)
{
    return run({"sh", "-c", "command -v " + name}).status == 0;
}

class kube_environment : public testing::Environment {
  public:
    void SetUp() override
    {
        kube = new kube_setup;
        if (geteuid() != 0) {
            kube->why_not = "namespaces of its own need root";
            return;
        }
        for (const char* tool : {"podman", "kubectl", "unshare", "nsenter"}) {
            if (!command_exists(tool)) {
                kube->why_not = std::string(tool) + " is not installed";
                return;
            }
        }
        char dir[] = "/tmp/guichet-kube.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        kube->dir = dir;
        const auto up = run({kube->harness, "up", kube->dir});
        ASSERT_EQ(up.status, 0) << up.output;
        kube->holder = std::stoi(up.output);
        kube->cgroup = file_text(kube->dir + "/cgroup");
        kube->cgroup.erase(kube->cgroup.find_last_not_of('\n') + 1);

        const auto image = run({"env", "PODMAN=" + kube->harness + " podman " + kube->dir,
                                GUICHET_SOURCE_DIR "/container/build-image", image_tag});
        ASSERT_EQ(image.status, 0) << image.output;
        const auto rendered =
            run({"kubectl", "kustomize", GUICHET_SOURCE_DIR "/tests/kube/overlay"});
        ASSERT_EQ(rendered.status, 0) << rendered.output;
        write_file(kube->dir + "/play.yaml", rendered.output);
        const auto played = kube->podman({"kube", "play", kube->dir + "/play.yaml"});
        ASSERT_EQ(played.status, 0) << played.output;
        kube->played = true;
        note_the_pod();
    }

    // What the pod is, for the checks at the end: its network namespace,
    // and that its daemon runs in the suite's cgroup, where the check for
    // processes left looks.
    static void note_the_pod()
    {
        const auto inspected =
            kube->podman({"inspect", container_name, "--format", "{{.State.Pid}}"});
        const std::string pid = inspected.output.substr(0, inspected.output.find('\n'));
        std::error_code error;
        kube->pod_network =
            std::filesystem::read_symlink("/proc/" + pid + "/ns/net", error).string();
        ASSERT_FALSE(error) << "no network namespace for the pod's daemon " << pid;
        const std::string daemon_cgroup = file_text("/proc/" + pid + "/cgroup");
        const std::string suite = "/" + std::filesystem::path(kube->cgroup).filename().string();
        EXPECT_NE(daemon_cgroup.find(suite + "\n"), std::string::npos)
            << "the pod's daemon runs outside the suite's cgroup " << kube->cgroup << ":\n"
            << daemon_cgroup;
        const auto sandbox = kube->podman(
            {"inspect", container_name, "--format", "{{.NetworkSettings.SandboxKey}}"});
        const std::string key = sandbox.output.substr(0, sandbox.output.find('\n'));
        EXPECT_EQ(key.rfind("/run/netns/", 0), 0U) << "the pod's network namespace: " << key;
        kube->pod_network_name = key.substr(key.rfind('/') + 1);
    }

    void TearDown() override
    {
        if (kube->holder > 0) {
            if (kube->played) {
                kube->podman({"kube", "down", kube->dir + "/play.yaml"});
            }
            const auto containers = kube->podman({"ps", "--all", "--quiet"});
            EXPECT_EQ(containers.output, "") << "a container is left";
            const auto pods = kube->podman({"pod", "ps", "--quiet"});
            EXPECT_EQ(pods.output, "") << "a pod is left";
            kube->podman({"rmi", "--force", image_tag});
            const auto images = kube->podman({"images", "--quiet", image_tag});
            EXPECT_EQ(images.output, "") << "the image of the suite's tag is left";
            // Only what the suite started counts: other work on the machine
            // may run the same programs, mount and make namespaces meanwhile.
            const auto down = run({kube->harness, "down", kube->dir});
            EXPECT_EQ(down.status, 0) << "a process is left:\n" << down.output;
            EXPECT_FALSE(std::filesystem::exists(kube->cgroup)) << "the suite's cgroup is left";
            EXPECT_EQ(suite_mounts(kube->dir, kube->pod_network), "") << "a mount is left";
            if (!kube->pod_network_name.empty()) {
                EXPECT_FALSE(std::filesystem::exists("/run/netns/" + kube->pod_network_name))
                    << "the pod's network namespace is left";
            }
            EXPECT_FALSE(std::filesystem::exists(kube->dir));
        }
        delete kube;
        kube = nullptr;
    }
};

const testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new kube_environment);

// The calling thread's network is that of a process while this lives:
// sockets made meanwhile belong to it. In the suite's namespace (its
// holder's), as a client on that host would; in the pod's (its daemon's),
// as a load balancer beside the daemon would.
class in_network_of {
  public:
    explicit in_network_of(pid_t process)
        : own_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          suite_(
              open(("/proc/" + std::to_string(process) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC))
    {
        entered_ = own_ >= 0 && suite_ >= 0 && setns(suite_, CLONE_NEWNET) == 0;
    }
    ~in_network_of()
    {
        if (entered_) {
            setns(own_, CLONE_NEWNET);
        }
        for (const int fd : {own_, suite_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    in_network_of(const in_network_of&) = delete;
    in_network_of& operator=(const in_network_of&) = delete;
    bool entered() const { return entered_; }

  private:
    int own_;
    int suite_;
    bool entered_ = false;
};

class PlayedManifests : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!kube->why_not.empty()) {
            GTEST_SKIP() << kube->why_not;
        }
        ASSERT_TRUE(kube->played) << "the manifests were not played";
    }
};

session_plan plan(const std::string& name, bool right_password)
{
    return {.port = players_port,
            .source = "",
            .name = name,
            .right_password = right_password,
            .reward_line = reward_line};
}

// The first session after the pod starts may find the daemon not yet
// listening: try until it answers.
std::unique_ptr<conversation> first_session()
{
    for (int tries = 0; tries < 200; ++tries) {
        if (auto session = open_session(players_port, "")) {
            return session;
        }
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

std::string container_field(const std::string& format)
{
    const auto inspected = kube->podman({"inspect", container_name, "--format", format});
    return inspected.output.substr(0, inspected.output.find('\n'));
}

void expect_exact(const session_record& record)
{
    ASSERT_EQ(record.failure, "") << visible(record.received);
    EXPECT_EQ(visible(record.received), visible(record.expected));
    EXPECT_FALSE(record.reset);
}

// The reward is the Secret's: the granted session hands over what podman
// wrote from it.
TEST_F(PlayedManifests, RefusesAndGrantsThroughThePublishedPort)
{
    const in_network_of network(kube->holder);
    ASSERT_TRUE(network.entered());
    const auto first = first_session();
    ASSERT_TRUE(first) << "nothing served on the published port";
    first->send("Ana\nwrong\n");
    ASSERT_TRUE(first->read_to_end(10s));
    EXPECT_EQ(visible(first->received()), visible(opening("Ana\n") + refused));
    expect_exact(run_session(plan("Bob", true)));
    expect_exact(run_session(plan("Eve", false)));
    // The daemon writes its lines a few dozen at a time, within 50 ms of
    // the first.
    std::string logs;
    for (int tries = 0; tries < 100 && logs.find(": granted (") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        logs = kube->podman({"logs", container_name}).output;
    }
    EXPECT_NE(logs.find(": granted ("), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Bob"), std::string::npos) << "a name reached the log";
}

// The daemon's log without its line at start, which names its listeners and
// what it trusts.
std::string without_start_line(const std::string& logs)
{
    return std::regex_replace(logs, std::regex("guichetd: started: .*\n"), "");
}

// The published port's translation gives every client one address, which
// a load balancer's PROXY header replaces. The suite's overlay trusts the
// pod's own loopback, as a load balancer beside the daemon in its pod
// would connect from: there, a session through a header in either form is
// the header's client's, in the daemon's log.
TEST_F(PlayedManifests, ASessionThroughAProxyHeaderIsLoggedWithItsAddress)
{
    {
        const in_network_of network(kube->holder);
        ASSERT_TRUE(network.entered());
        ASSERT_TRUE(first_session()) << "nothing served on the published port";
    }
    const std::string pid = container_field("{{.State.Pid}}");
    ASSERT_FALSE(pid.empty());
    const in_network_of pod(std::stoi(pid));
    ASSERT_TRUE(pod.entered());
    const std::vector<std::pair<std::string, std::string>> table = {
        {text_proxy_header("203.0.113.45", 5045), "session from 203.0.113.45:5045: refused ("},
        {binary_proxy_header("2001:db8::45", 5046), "session from [2001:db8::45]:5046: refused ("},
    };
    for (const auto& [header, line] : table) {
        session_plan through = plan("Ana", false);
        through.port = container_players_port;
        through.preface = header;
        expect_exact(run_session(through));
    }
    std::string logs;
    const auto both_logged = [&] {
        return logs.find(table[0].second) != std::string::npos &&
               logs.find(table[1].second) != std::string::npos;
    };
    for (int tries = 0; tries < 100 && !both_logged(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        logs = kube->podman({"logs", container_name}).output;
    }
    EXPECT_TRUE(both_logged()) << logs;
    // No header was dropped: the line at start alone speaks of them.
    EXPECT_EQ(without_start_line(logs).find("PROXY header"), std::string::npos) << logs;
}

TEST_F(PlayedManifests, AnswersProbesWithoutASession)
{
    const in_network_of network(kube->holder);
    ASSERT_TRUE(network.entered());
    ASSERT_TRUE(first_session());
    for (const char* path : {"/ready", "/live"}) {
        const http_answer answer = ask_probe_port(probes_port, get_request(path));
        EXPECT_EQ(answer.failure, "") << path;
        EXPECT_EQ(answer.status, 200) << path;
    }
    EXPECT_EQ(ask_probe_port(probes_port, get_request("/nothing")).status, 404);
    // The line at start names the probes' port; no other line does.
    const auto logs = kube->podman({"logs", container_name});
    const std::string lines = without_start_line(logs.output);
    EXPECT_NE(lines.size(), logs.output.size()) << "no line at start:\n" << logs.output;
    EXPECT_EQ(lines.find("8081"), std::string::npos) << logs.output;
}

// /metrics of the played pod, read back by the tests' parser: it keeps the
// format's rules, and its counts grow by the sessions driven here.
exposition scrape_pod()
{
    const http_answer answer = ask_probe_port(probes_port, get_request("/metrics"));
    EXPECT_EQ(answer.failure, "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.contains("content-type") ? answer.headers.at("content-type") : "",
              "text/plain; version=0.0.4");
    exposition parsed = parse_exposition(answer.body);
    for (const auto& problem : parsed.problems) {
        ADD_FAILURE() << problem;
    }
    return parsed;
}

// The pod's counts once no session process is left, within a while.
exposition scrape_pod_at_rest(double ended_at_least)
{
    exposition parsed;
    for (int tries = 0; tries < 200; ++tries) {
        parsed = scrape_pod();
        if (parsed.value("guichetd_session_processes") == 0 &&
            parsed.value("guichetd_session_duration_seconds_count") >= ended_at_least) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return parsed;
}

TEST_F(PlayedManifests, ScrapesMetricsThatCountTheSessionsDriven)
{
    const in_network_of network(kube->holder);
    ASSERT_TRUE(network.entered());
    ASSERT_TRUE(first_session());
    const exposition before = scrape_pod_at_rest(0);
    ASSERT_EQ(before.value("guichetd_session_processes"), 0);
    for (int round = 0; round < 2; ++round) {
        expect_exact(run_session(plan("Bob", true)));
    }
    for (int round = 0; round < 3; ++round) {
        expect_exact(run_session(plan("Eve", false)));
    }
    const exposition after =
        scrape_pod_at_rest(before.value("guichetd_session_duration_seconds_count") + 5);
    struct expected_count {
        const char* name;
        std::map<std::string, std::string> labels;
        double added;
    };
    const expected_count rows[] = {
        {"guichetd_sessions_started_total", {}, 5},
        {"guichetd_sessions_ended_total", {{"outcome", "granted"}}, 2},
        {"guichetd_sessions_ended_total", {{"outcome", "refused"}}, 3},
        {"guichetd_sessions_ended_total", {{"outcome", "reward_unreadable"}}, 0},
        {"guichetd_session_duration_seconds_count", {}, 5},
        {"guichetd_session_duration_seconds_bucket", {{"le", "+Inf"}}, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + (row.labels.empty() ? "" : " " + row.labels.begin()->second));
        EXPECT_EQ(after.value(row.name, row.labels) - before.value(row.name, row.labels),
                  row.added);
    }
    EXPECT_EQ(after.sum("guichetd_connections_dropped_total"),
              before.sum("guichetd_connections_dropped_total"));
    EXPECT_EQ(after.value("guichetd_sessions_live"), 0);
    EXPECT_EQ(after.value("guichetd_sessions_max"), 1024);
    EXPECT_EQ(after.value("guichetd_build_info", {{"version", GUICHET_VERSION}}), 1);
}

// The image holds the static daemon alone, under 2 MB, with the labels of
// the OCI annotations.
TEST_F(PlayedManifests, TheImageIsSmallAndLabelled)
{
    const auto size = kube->podman({"image", "inspect", image_tag, "--format", "{{.Size}}"});
    ASSERT_EQ(size.status, 0) << size.output;
    EXPECT_LT(std::stol(size.output), 2L * 1000 * 1000);
    for (const char* label : {"title", "version", "source", "licenses"}) {
        std::string format = "{{index .Labels \"org.opencontainers.image.";
        format.append(label).append("\"}}");
        const auto value = kube->podman({"image", "inspect", image_tag, "--format", format});
        EXPECT_NE(value.output, "\n") << label;
        EXPECT_EQ(value.output.find("no value"), std::string::npos) << label << value.output;
    }
    const auto version = kube->podman({"image", "inspect", image_tag, "--format",
                                       "{{index .Labels \"org.opencontainers.image.version\"}}"});
    EXPECT_EQ(version.output, GUICHET_VERSION "\n");
    const auto user = kube->podman({"image", "inspect", image_tag, "--format", "{{.Config.User}}"});
    EXPECT_EQ(user.output, "4141:4141\n");
}

// The image says where it comes from: the project's home as its source (a
// URL, never a path of the machine that built it), the commit it was built
// from and, as its date, that commit's; and it exposes both of its ports.
TEST_F(PlayedManifests, TheImageSaysWhereAndWhenItComesFrom)
{
    const auto label = [](const std::string& name) {
        const auto value =
            kube->podman({"image", "inspect", image_tag, "--format",
                          "{{index .Labels \"org.opencontainers.image." + name + "\"}}"});
        return value.output.substr(0, value.output.find('\n'));
    };
    EXPECT_EQ(label("source").rfind("https://", 0), 0U) << label("source");
    const auto head = run({"git", "-C", GUICHET_SOURCE_DIR, "rev-parse", "HEAD"});
    ASSERT_EQ(head.status, 0) << head.output;
    EXPECT_EQ(label("revision").substr(0, 40), head.output.substr(0, 40));
    const auto created = run({"sh", "-c",
                              "date -u -d @$(git -C " GUICHET_SOURCE_DIR
                              " log -1 --format=%ct) +%Y-%m-%dT%H:%M:%SZ"});
    EXPECT_EQ(label("created") + "\n", created.output);
    const auto ports =
        kube->podman({"image", "inspect", image_tag, "--format", "{{.Config.ExposedPorts}}"});
    for (const char* port : {"4141/tcp", "8081/tcp"}) {
        EXPECT_NE(ports.output.find(port), std::string::npos) << ports.output;
    }
}

// The daemon runs as the image's user, never root, on a read-only root.
TEST_F(PlayedManifests, RunsAsItsOwnUserOnAReadOnlyRoot)
{
    const std::string pid = container_field("{{.State.Pid}}");
    ASSERT_FALSE(pid.empty());
    ASSERT_NE(pid, "0");
    const std::string status = file_text("/proc/" + pid + "/status");
    EXPECT_NE(status.find("\nUid:\t4141\t4141\t4141\t4141\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGid:\t4141\t4141\t4141\t4141\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
    std::ifstream mounts("/proc/" + pid + "/mountinfo");
    std::string line;
    std::string root_options;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string skipped;
        std::string mount_point;
        std::string options;
        fields >> skipped >> skipped >> skipped >> skipped >> mount_point >> options;
        if (mount_point == "/") {
            root_options = options;
        }
    }
    EXPECT_EQ(root_options.rfind("ro", 0), 0U) << "the root is mounted " << root_options;
    EXPECT_EQ(container_field("{{.HostConfig.ReadonlyRootfs}}"), "true");
}

// As PID 1 of its container the daemon inherits every orphan there, and
// reaps it: a process left by a shell that ended does not stay a zombie.
TEST_F(PlayedManifests, ReapsAnyChildAsPidOne)
{
    const std::string pid = container_field("{{.State.Pid}}");
    ASSERT_FALSE(pid.empty());
    const std::string inner = file_text("/proc/" + pid + "/status");
    ASSERT_NE(inner.find("\nNSpid:\t" + pid + "\t1\n"), std::string::npos)
        << "the daemon is not PID 1 of its container:\n"
        << inner;
    // A shell in the container's PID namespace leaves a child behind.
    const auto orphan =
        run({"nsenter", "--target", pid, "--pid", "--", "sh", "-c", "sleep 0.2 & echo $!"});
    ASSERT_EQ(orphan.status, 0) << orphan.output;
    std::string state = "?";
    const std::string children_file = "/proc/" + pid + "/task/" + pid + "/children";
    for (int tries = 0; tries < 200; ++tries) {
        const std::string children = file_text(children_file);
        std::istringstream pids(children);
        state = "reaped";
        for (std::string child; pids >> child;) {
            const std::string status = file_text("/proc/" + child + "/status");
            if (status.find("Name:\tsleep") != std::string::npos) {
                state = status.find("State:\tZ") != std::string::npos ? "zombie" : "running";
            }
        }
        if (state == "reaped") {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state, "reaped");
}

// What became of one connection to the published port: set up within a
// second or not (the port's address translation, reusing the ports of a
// loop's many connections, may drop a handshake), then given its first
// prompt, or closed without a byte.
enum class contact { no_handshake, prompted, closed_without_a_byte, other };

contact try_contact(int port, bool wait_for_the_end = true)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    const int started = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd writable{fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    contact result = contact::no_handshake;
    if ((started == 0 || (errno == EINPROGRESS && poll(&writable, 1, 1000) == 1)) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        pollfd readable{fd, POLLIN, 0};
        char byte = 0;
        result = !wait_for_the_end                 ? contact::other
                 : poll(&readable, 1, 10'000) != 1 ? contact::other
                 : recv(fd, &byte, 1, 0) > 0       ? contact::prompted
                                                   : contact::closed_without_a_byte;
    }
    close(fd);
    return result;
}

// A loop that connects to port and closes as fast as it can, until the
// pod's log matches pattern (or 100,000 connections): the log then.
std::string flood_until_logged(int port, const std::string& pattern)
{
    const std::regex wanted(pattern);
    std::string logs;
    for (int index = 0; index < 100'000 && !std::regex_search(logs, wanted); ++index) {
        try_contact(port, false);
        if (index % 500 == 499) {
            logs = kube->podman({"logs", container_name}).output;
        }
    }
    return logs;
}

// As uid 4141 the kernel refuses the daemon's socket filter: the daemon
// says so once, and holds a flood from one address back all the same, by
// closing its connections right after the accept; the log says by which
// means, and how many once the penalty is over. The published port takes
// every client from the address of its translation: the penalty is over
// before the next case.
TEST_F(PlayedManifests, HoldsAFloodBackUnprivilegedAndSaysByWhichMeans)
{
    const in_network_of network(kube->holder);
    ASSERT_TRUE(network.entered());
    ASSERT_TRUE(first_session());
    const std::string boxed = R"(penalty box: [0-9a-f.:]+/\d+ refused right after the accept )"
                              R"(for 10 s: 64 connections of this address turned away in a row)";
    // The default burst, then 64 turn-aways in a row, faster than the rate
    // gives sessions.
    std::string logs = flood_until_logged(players_port, boxed);
    ASSERT_TRUE(std::regex_search(logs, std::regex(boxed))) << logs;
    // In the box: every connection set up is closed at once.
    int closed = 0;
    for (int index = 0; index < 50; ++index) {
        const contact result = try_contact(players_port);
        EXPECT_NE(result, contact::prompted) << index;
        closed += result == contact::closed_without_a_byte ? 1 : 0;
    }
    EXPECT_GT(closed, 0);
    for (int tries = 0; tries < 300 && logs.find(" let out: ") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(100ms);
        logs = kube->podman({"logs", container_name}).output;
    }
    EXPECT_TRUE(std::regex_search(
        logs, std::regex(R"(let out: [1-9]\d* connections? refused right after the accept)")))
        << logs;
    EXPECT_NE(logs.find("penalty filter: Operation not permitted: networks in the penalty box are "
                        "refused right after the accept instead of before the handshake"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("before the handshake for"), std::string::npos) << logs;
}

// The same on the probe port: a loop that connects and closes as fast as
// it can is put in the probe port's box, with a warning, and closed right
// after the accept as uid 4141; the probe port holds single addresses, so
// the translated address is let out when the penalty is over, and its
// probes are answered again.
TEST_F(PlayedManifests, HoldsAProbePortFloodBackUnprivileged)
{
    const in_network_of network(kube->holder);
    ASSERT_TRUE(network.entered());
    ASSERT_TRUE(first_session());
    const std::string boxed = R"(penalty box: [0-9.]+/32 refused on the probe port right after )"
                              R"(the accept for 10 s: 256 connections within 1 s)";
    std::string logs = flood_until_logged(probes_port, boxed);
    ASSERT_TRUE(std::regex_search(logs, std::regex(boxed))) << logs;
    const std::regex let_out(
        R"(let out of the probe port: [1-9]\d* connections? refused right after the accept)");
    for (int tries = 0; tries < 300 && !std::regex_search(logs, let_out); ++tries) {
        std::this_thread::sleep_for(100ms);
        logs = kube->podman({"logs", container_name}).output;
    }
    EXPECT_TRUE(std::regex_search(logs, let_out)) << logs;
    const http_answer live = ask_probe_port(probes_port, get_request("/live"));
    EXPECT_EQ(live.status, 200) << live.failure;
}

// How many children a process has: the daemon's sessions, as the kernel
// lists them, the ended ones it has not yet reaped among them.
int count_children(const std::string& pid)
{
    std::istringstream children(file_text("/proc/" + pid + "/task/" + pid + "/children"));
    int count = 0;
    for (std::string child; children >> child;) {
        ++count;
    }
    return count;
}

// Whether a process's network namespace has a socket listening on port,
// as the kernel lists them, in either family.
bool listening_in_namespace_of(const std::string& pid, int port)
{
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream sockets(file_text("/proc/" + pid + "/net/" + table));
        std::string line;
        std::getline(sockets, line);
        while (std::getline(sockets, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            std::string remote;
            std::string state;
            fields >> slot >> local >> remote >> state;
            constexpr const char* listening = "0A";
            if (state == listening && local.ends_with(local_port)) {
                return true;
            }
        }
    }
    return false;
}

// The daemon's log as it stands: read from its file, at once, where podman
// keeps one; else as podman tells it.
std::string daemon_log(const std::string& log_path)
{
    return !log_path.empty() && std::filesystem::exists(log_path)
               ? file_text(log_path)
               : kube->podman({"logs", container_name}).output;
}

// Last: the stop of the pod. The stop delay (the Deployment's 5 s) serves
// a connection made during it; then the players' port closes, and the live
// session finishes.
TEST_F(PlayedManifests, StopServesDuringTheDelayThenDrainsALiveSession)
{
    const in_network_of network(kube->holder);
    ASSERT_TRUE(network.entered());
    const std::string pid = container_field("{{.State.Pid}}");
    ASSERT_FALSE(pid.empty());
    const auto live = first_session();
    ASSERT_TRUE(live);
    // The sessions of the cases before, and the tries of first_session,
    // are reaped: the live one is the daemon's only session.
    for (int tries = 0; tries < 200 && count_children(pid) != 1; ++tries) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(count_children(pid), 1) << "sessions other than the live one";
    const std::string log_path = container_field("{{.LogPath}}");
    // As the kubelet stops a pod: SIGTERM to its container, and the grace
    // period to finish, the pod's network kept until the container exits.
    // (podman pod stop would stop the pod's infra container at once, and
    // take the network away a few seconds later, live connections with it.)
    // Joined however the case ends.
    std::jthread stop([] { kube->podman({"stop", "--time", "135", container_name}); });
    // The daemon says at once that it stops; a connection made then, while
    // the endpoint would still be leaving the load balancers, is served.
    bool stopping = false;
    for (int tries = 0; tries < 6000 && !stopping; ++tries) {
        stopping = daemon_log(log_path).find("new connections are taken for 5 s more") !=
                   std::string::npos;
        if (!stopping) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(stopping) << daemon_log(log_path);
    expect_exact(run_session(plan("during", false)));
    // Then nothing connects until the daemon has closed its players'
    // listeners.
    bool closed = false;
    for (int tries = 0; tries < 1200 && !closed; ++tries) {
        closed = !listening_in_namespace_of(pid, container_players_port);
        if (!closed) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(closed) << "the daemon never closed its players' listeners";
    // The probe port stays open while the session drains: live, and not
    // ready, as the kubelet then sees it.
    const http_answer live_answer = ask_probe_port(probes_port, get_request("/live"));
    EXPECT_EQ(live_answer.status, 200) << live_answer.failure;
    const http_answer ready_answer = ask_probe_port(probes_port, get_request("/ready"));
    EXPECT_EQ(ready_answer.status, 503) << ready_answer.failure;
    EXPECT_EQ(ready_answer.body, "stopping\n");
    // Once stopping, the daemon takes no connection: then the held session
    // finishes its dialogue.
    bool refused_new = false;
    for (int tries = 0; tries < 600 && !refused_new; ++tries) {
        const int fd = connect_loopback(players_port);
        if (fd < 0) {
            refused_new = true;
        } else {
            conversation probe(fd, fd);
            refused_new = !probe.await(prompt_identify, 1s);
        }
        if (!refused_new) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(refused_new) << "the pod never stopped taking connections";
    live->send("late\nwrong\n");
    ASSERT_TRUE(live->read_to_end(30s));
    EXPECT_EQ(visible(live->received()), visible(opening("late\n") + refused));
    stop.join();
    const auto logs = kube->podman({"logs", container_name});
    // The held session alone at the stop's line.
    EXPECT_TRUE(
        std::regex_search(logs.output, std::regex(R"(stopping: 1 live sessions? may finish; )")))
        << logs.output;
    // After the stop's line: the session served during the delay, and the
    // one that was live at the stop.
    const auto stop_line = logs.output.find("stopping: ");
    ASSERT_NE(stop_line, std::string::npos) << logs.output;
    const std::string after_stop = logs.output.substr(stop_line);
    const std::regex refused_line(R"(session from [^ ]+: refused \()");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(after_stop.begin(), after_stop.end(), refused_line),
                      std::sregex_iterator()),
        2)
        << logs.output;
    EXPECT_NE(logs.output.find("stopping: the listeners are closed"), std::string::npos)
        << logs.output;
    EXPECT_NE(logs.output.find("stopped: "), std::string::npos) << logs.output;
    EXPECT_EQ(container_field("{{.State.ExitCode}}"), "0");
}

} // namespace
