// SPDX-License-Identifier: GPL-3.0-or-later
#include "host_network.h"

#include "child_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bildirim_test {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the addresses inside one /24 network: the last index, 249, becomes 10.200.0.250.
constexpr std::size_t kMaxHosts = 250;
constexpr auto kCommandTimeout = std::chrono::seconds(10);

// Looks in `extra_dirs` first, then along PATH, and returns an empty string when nothing
// executable is found. The result carries its directory because start_child does no PATH search.
std::string find_program(const std::string& name, const std::vector<std::string>& extra_dirs = {})
{
    std::vector<std::string> dirs = extra_dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream in(path);
        for (std::string dir; std::getline(in, dir, ':');)
            if (!dir.empty())
                dirs.push_back(dir);
    }
    for (const auto& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The path leads to the namespace only while the holder process exists, so holders have to outlive
// whatever enters through them.
std::string netns_path(pid_t holder)
{
    return "/proc/" + std::to_string(holder) + "/ns/net";
}

}  // namespace

std::string HostNetwork::address(std::size_t index)
{
    return "10.200.0." + std::to_string(index + 1);
}

// Forks a process that moves into a new network namespace and then sleeps. One byte through the
// pipe reports the result, and the parent returns the pid only after 'R'; without that wait,
// netns_path could still lead to the namespace we came from.
pid_t HostNetwork::make_holder()
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(126);
        const char answer = ::unshare(CLONE_NEWNET) == 0 ? 'R' : 'E';
        (void)!::write(ready[1], &answer, 1);
        if (answer != 'R')
            ::_exit(1);
        // Holds the namespace until the parent dies (PDEATHSIG) or kills it.
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    pollfd wait_ready {ready[0], POLLIN, 0};
    // Our copy of the write end is closed by now, so a child that dies silently ends the pipe:
    // read returns 0 and counts as no answer, without waiting out the 10 seconds.
    const bool answered = pid > 0 && ::poll(&wait_ready, 1, 10000) == 1 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (!answered || answer != 'R') {
        // After a failed fork the pid is -1, which kill_child turns away without sending a signal.
        kill_child(pid);
        return -1;
    }
    return pid;
}

// Runs one command inside the holder's namespace and succeeds only on exit code 0. On failure
// `error` gets the command line followed by whatever the command printed, or "failed" when it
// printed nothing.
bool HostNetwork::run_in(pid_t holder, const std::vector<std::string>& words, std::string& error)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    ChildSetup setup;
    setup.argv = words;
    setup.out = setup.err = output[1];
    setup.network_namespace = netns_path(holder);
    const pid_t pid = start_child(setup);
    ::close(output[1]);
    std::string text;
    const auto deadline = Clock::now() + kCommandTimeout;
    char buffer[512];
    // Reading while the command runs keeps it from blocking on a full pipe. The end of the output
    // is seen only because our own write end was closed above, and the 100 ms poll lets the
    // deadline be checked while the command is silent.
    while (pid > 0 && Clock::now() < deadline) {
        pollfd readable {output[0], POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0)
            break;  // the command closed its output: it has ended
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    // Two more seconds for the command to exit after its output ended; -1 means it could not be
    // reaped in that time, and it is killed below.
    const int status = pid > 0 ? wait_child(pid, std::chrono::seconds(2)).value_or(-1) : -1;
    if (status == -1 && pid > 0)
        kill_child(pid);
    std::string command;
    for (const auto& word : words)
        command += (command.empty() ? "" : " ") + word;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = command + ": " + (text.empty() ? "failed" : text);
        return false;
    }
    return true;
}

// Builds from the inside out: the bridge's namespace, then each host with its cable to the bridge,
// then the DHT nodes, which need working addresses to reach the bootstrap node.
HostNetwork::HostNetwork(std::size_t hosts, std::size_t dht_hosts, std::size_t nodes_per_host)
{
    if (hosts == 0 || hosts > kMaxHosts || dht_hosts == 0 || dht_hosts > hosts || nodes_per_host == 0)
        throw std::runtime_error("HostNetwork: 1-250 hosts, at least one of them with DHT nodes");
    const std::string ip = find_program("ip", {"/usr/sbin", "/sbin"});
    const std::string dhtnode = find_program("dhtnode");
    if (ip.empty() || dhtnode.empty())
        throw std::runtime_error("HostNetwork needs the programs ip (iproute2) and dhtnode");

    // Network namespaces belong to threads, so the path names the calling thread's own. The open
    // descriptor is what leave() returns through.
    origin_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string error;
    // A constructor that throws gets no destructor call, so the processes started so far are ended
    // here before the exception leaves.
    auto fail = [&](const std::string& why) {
        teardown();
        throw std::runtime_error("HostNetwork: " + why);
    };
    bridge_ = make_holder();
    if (bridge_ < 0)
        fail("cannot make a network namespace (needs root)");
    if (!run_in(bridge_, {ip, "link", "add", "br0", "type", "bridge"}, error) ||
        !run_in(bridge_, {ip, "link", "set", "br0", "up"}, error))
        fail(error);
    for (std::size_t i = 0; i < hosts; ++i) {
        const pid_t host = make_holder();
        if (host < 0)
            fail("cannot make the namespace of host " + std::to_string(i));
        // Recorded before any command runs for this host, so that teardown reaches the holder when
        // one of them fails.
        holders_.push_back(host);
        const std::string port = "h" + std::to_string(i);
        // Makes a virtual cable: the end named h0, h1 and so on stays with the bridge, while the
        // other is created directly in the host's namespace, picked by the holder's pid. It can be
        // called eth0 on every host because names only have to differ within one namespace.
        if (!run_in(bridge_, {ip, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                              std::to_string(host)}, error) ||
            !run_in(bridge_, {ip, "link", "set", port, "master", "br0", "up"}, error) ||
            !run_in(host, {ip, "link", "set", "lo", "up"}, error) ||
            !run_in(host, {ip, "addr", "add", address(i) + "/24", "dev", "eth0"}, error) ||
            !run_in(host, {ip, "link", "set", "eth0", "up"}, error))
            fail(error);
    }
    for (std::size_t i = 0; i < dht_hosts; ++i) {
        for (std::size_t n = 0; n < nodes_per_host; ++n) {
            std::vector<std::string> argv {dhtnode, "-s", "-p", std::to_string(kFirstPort + n)};
            // The very first node is the one the others bootstrap through, so it alone gets no -b.
            // With two nodes per host, each host uses ports 4222 and 4223.
            if (i != 0 || n != 0) {
                argv.push_back("-b");
                argv.push_back(bootstrap_host() + ":" + std::to_string(kFirstPort));
            }
            const pid_t node = spawn(i, argv);
            if (node < 0)
                fail("cannot start a DHT node on host " + std::to_string(i));
            // spawn() files it under others_; DHT nodes are counted apart.
            others_.pop_back();
            nodes_.push_back(node);
        }
        // The bootstrap node first, so the others find it at once.
        if (i == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

HostNetwork::~HostNetwork()
{
    teardown();
}

// Kills the programs and nodes before the holders whose namespaces they use. The members are reset
// afterwards, so that a second call finds nothing to kill or close.
void HostNetwork::teardown()
{
    for (pid_t pid : others_)
        kill_child(pid);
    for (pid_t pid : nodes_)
        kill_child(pid);
    for (pid_t pid : holders_)
        kill_child(pid);
    kill_child(bridge_);
    if (origin_ >= 0)
        ::close(origin_);
    origin_ = -1;
    others_.clear();
    nodes_.clear();
    holders_.clear();
    bridge_ = -1;
}

bool HostNetwork::enter(std::size_t index)
{
    if (index >= holders_.size())
        return false;
    const int fd = ::open(netns_path(holders_[index]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The thread itself keeps the namespace in use once it has entered, so the descriptor can be
    // closed right away.
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

bool HostNetwork::leave()
{
    return origin_ >= 0 && ::setns(origin_, CLONE_NEWNET) == 0;
}

// The log is opened here, in the parent, so a relative path counts from our working directory.
// Both streams share one descriptor and land in the file in the order written.
pid_t HostNetwork::spawn(std::size_t index, const std::vector<std::string>& words, const std::string& log)
{
    if (index >= holders_.size() || words.empty())
        return -1;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
        return -1;
    ChildSetup setup;
    setup.argv = words;
    setup.out = setup.err = out;
    setup.network_namespace = netns_path(holders_[index]);
    const pid_t pid = start_child(setup);
    ::close(out);
    // Remembered so that teardown ends it; the constructor relies on the pid being last in the
    // list when it moves a DHT node to `nodes_`.
    if (pid > 0)
        others_.push_back(pid);
    return pid;
}

void HostNetwork::stop_dht_node(std::size_t node)
{
    if (node < nodes_.size() && nodes_[node] > 0) {
        kill_child(nodes_[node]);
        // The slot stays, marked -1, so that the other nodes keep their numbers and dht_nodes()
        // still counts this one. processes() and dht_nodes_alive() skip such slots.
        nodes_[node] = -1;
    }
}

std::vector<pid_t> HostNetwork::processes() const
{
    std::vector<pid_t> all;
    for (const auto* group : {&holders_, &nodes_, &others_})
        for (pid_t pid : *group)
            if (pid > 0)
                all.push_back(pid);
    if (bridge_ > 0)
        all.push_back(bridge_);
    return all;
}

bool HostNetwork::dht_nodes_alive()
{
    for (pid_t pid : nodes_) {
        if (pid <= 0)
            continue;
        int status = 0;
        // With WNOHANG, 0 means the child exists and has not ended; its pid or -1 means it is no
        // longer running.
        if (::waitpid(pid, &status, WNOHANG) != 0)
            return false;
    }
    return true;
}

namespace {

// Field `field` ("OutDatagrams", "InDatagrams") of the "Udp:" lines of a
// net/snmp file; -1 when unreadable.
long long udp_counter(const std::string& snmp_file, const std::string& field)
{
    std::ifstream snmp(snmp_file);
    std::string header;
    std::string values;
    for (std::string line; std::getline(snmp, line);) {
        // The file has two such lines, names first and values second. The blank after the colon
        // keeps "UdpLite:" lines out.
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        if (header.empty()) {
            header = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream names(header);
    std::istringstream numbers(values);
    // Walks both lines in step, so a value is found by its column: "Udp: InDatagrams NoPorts" over
    // "Udp: 12 0" gives 12 for InDatagrams. Both lines begin with the same label, which keeps the
    // columns aligned.
    for (std::string name, number; names >> name && numbers >> number;)
        if (name == field)
            return std::stoll(number);
    return -1;
}

}  // namespace

long long udp_datagrams_sent()
{
    // Goes by the calling thread, so after enter() it reads the counters of that host.
    return udp_counter("/proc/thread-self/net/snmp", "OutDatagrams");
}

long long udp_datagrams_sent_by(pid_t pid)
{
    // The net directory under a process id shows that process's namespace, so the caller need not
    // enter the host. The counter covers the whole namespace, not this process alone.
    return udp_counter("/proc/" + std::to_string(pid) + "/net/snmp", "OutDatagrams");
}

long long udp_datagrams_received_by(pid_t pid)
{
    // Any process in the namespace gives the same number, so a host's holder serves as well as one
    // of its nodes.
    return udp_counter("/proc/" + std::to_string(pid) + "/net/snmp", "InDatagrams");
}

}  // namespace bildirim_test
