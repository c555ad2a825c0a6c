// SPDX-License-Identifier: GPL-3.0-or-later
// Many hosts on one machine, for measuring the DHT at scale: every host is a
// network namespace with a private address of its own (10.200.0.1,
// 10.200.0.2, ...) on one Ethernet bridge, so that OpenDHT's per-address
// request limits apply between hosts as on a real network, not to one
// loopback address shared by all.
//
// The bridge sits in a namespace of its own; the namespace the process
// started in is never touched (no interface, route or address of it). Every
// namespace is anchored only by a holder process of ours that dies with its
// parent (PR_SET_PDEATHSIG), not by a name in the file system, so the whole
// network goes away with the process however it ends: normally, on failure,
// on a signal or on SIGKILL. Interface names live inside those namespaces
// and cannot clash between runs.
//
// A host can run DHT nodes (`dhtnode` processes with OpenDHT's default
// limits) and any other program; the calling thread can move into a host to
// run our own code there. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bildirim_test {

class HostNetwork {
public:
    static constexpr std::uint16_t kFirstPort = 4222;

    // `hosts` hosts (at most 250) on one bridge; `dht_hosts` of them (the
    // first ones) each run `nodes_per_host` dhtnode processes on ports
    // 4222, 4223, ..., all bootstrapped through host 0's node on 4222. The
    // rest are left free for the programs under test. Throws
    // std::runtime_error, with the reason, when the network cannot be made
    // (e.g. without root); whatever was made is then taken down.
    HostNetwork(std::size_t hosts, std::size_t dht_hosts, std::size_t nodes_per_host);
    ~HostNetwork();
    HostNetwork(const HostNetwork&) = delete;
    HostNetwork& operator=(const HostNetwork&) = delete;

    std::size_t hosts() const { return holders_.size(); }
    std::size_t dht_nodes() const { return nodes_.size(); }
    // The private address of host `index`, as text ("10.200.0.<index+1>").
    static std::string address(std::size_t index);
    // The bootstrap node every DHT node joins: host 0, port 4222.
    std::string bootstrap_host() const { return address(0); }

    // Moves the calling thread into host `index`'s namespace; threads it
    // starts afterwards (an OpenDHT runner's, say) live there too. Call it
    // from a thread that started no other thread yet. False on failure.
    bool enter(std::size_t index);
    // Moves the calling thread back to the namespace the network was made in.
    bool leave();

    // Starts `argv` (argv[0] an absolute path) in host `index`, standard
    // output and error to `log` (or /dev/null); it dies with this process.
    // The process id, or -1.
    pid_t spawn(std::size_t index, const std::vector<std::string>& argv,
                const std::string& log = "/dev/null");

    // Kills DHT node `node` (0 .. dht_nodes()-1) with SIGKILL and reaps it.
    void stop_dht_node(std::size_t node);

    // Every process the network runs: namespace holders, DHT nodes and what
    // spawn() started.
    std::vector<pid_t> processes() const;
    // The process holding host `index`'s namespace (for the counters of
    // its /proc/<pid>/net/snmp).
    pid_t host_process(std::size_t index) const { return holders_.at(index); }

    // True while every DHT node not stopped on purpose still runs; false
    // when one has died (a port clash, a missing binary).
    bool dht_nodes_alive();

private:
    pid_t make_holder();
    bool run_in(pid_t holder, const std::vector<std::string>& argv, std::string& error);
    void teardown();

    int origin_ = -1;  // the namespace we were made in
    pid_t bridge_ = -1;
    std::vector<pid_t> holders_;
    std::vector<pid_t> nodes_;
    std::vector<pid_t> others_;
};

// UDP datagrams sent from the calling thread's network namespace so far
// (its /proc/thread-self/net/snmp "OutDatagrams"); -1 when unreadable. In a
// host of its own, that counts one program's requests.
long long udp_datagrams_sent();
// The same from the network namespace of process `pid`. A daemon alone on
// its host: its requests.
long long udp_datagrams_sent_by(pid_t pid);
// UDP datagrams received in the network namespace of process `pid` so far
// ("InDatagrams"); -1 when unreadable. On a host of DHT nodes: every
// request and answer they were sent.
long long udp_datagrams_received_by(pid_t pid);

}  // namespace bildirim_test
