// SPDX-License-Identifier: GPL-3.0-or-later
// A whole system on loopback for end-to-end tests and benchmarks: a local
// DHT (bootstrap node on 127.0.0.1:4222 and further nodes), any number of
// real daemons, each in a working directory of its own, and an independent
// peer that plants and reads values the way another implementation would.
//
// Everything runs inside the process's private network namespace: call
// enter_private_network() first (the gtest main does; a benchmark's main
// must, before it starts any thread). Whatever the harness starts it stops,
// by process id, and every wait is bounded.
#pragma once

#include "daemon_process.h"
#include "local_dht.h"
#include "temp_dir.h"
#include "test_messages.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bildirim_test {

// --- A store, as a daemon leaves it on disk --------------------------------

// Writes each message as a file named by its name (creates the directory).
void fill_store(const std::string& store, const std::vector<Message>& messages);
// Names of the message files: every entry not starting with '.', sorted.
std::vector<std::string> stored_names(const std::string& store);
// Hidden temporary files of writes cut short (".yaziliyor.*"), sorted.
std::vector<std::string> temp_files(const std::string& store);
// Entries whose content does not hash to their name (or that are not
// regular files), hidden ones left out.
std::vector<std::string> mismatched_files(const std::string& store);
// The names of `wanted` that the store lacks.
std::vector<std::string> missing_names(const std::string& store, const std::vector<std::string>& wanted);

// Synchronisation cycles the daemon began: its "aranan hash:" lines.
std::size_t cycles_in(const std::string& output);
// Cycles it finished: its " sn uyuyor" pause lines.
std::size_t pauses_in(const std::string& output);

// Every path below `dir` (relative, depth first) whose last component is
// `name`; for checking that nothing was created where it must not be.
std::vector<std::string> find_named(const std::string& dir, const std::string& name);

// --- An independent peer in another language -------------------------------

// True when Debian's python3-opendht can be imported under /usr/bin/python3.
bool python_opendht_available();

// Runs a python3-opendht peer (under `timeout`) that joins 127.0.0.1:port and
// puts every (key, bytes) pair; keys are taken as text. The number of puts
// it reports successful, or -1 when it failed or ran out of time.
long python_peer_put(std::uint16_t bootstrap_port,
                     const std::vector<std::pair<std::string, std::string>>& items,
                     std::chrono::seconds timeout = std::chrono::seconds(60));

// --- The whole system --------------------------------------------------------

class LocalNetwork {
public:
    // A local DHT of `dht_nodes` nodes in all (the bootstrap node included)
    // and an independent peer joined to it. Work directories live in a fresh
    // temporary directory removed at the end.
    explicit LocalNetwork(std::size_t dht_nodes = 5);
    ~LocalNetwork();
    LocalNetwork(const LocalNetwork&) = delete;
    LocalNetwork& operator=(const LocalNetwork&) = delete;

    LocalDht& dht() { return *dht_; }
    // The independent peer (recreated by start_dht()).
    DhtPeer& peer() { return *peer_; }
    const std::string& root() const { return root_.path(); }

    // Takes the whole DHT down, the peer included; the daemons keep running.
    void stop_dht();
    // Brings a fresh DHT up on the same bootstrap port, and a fresh peer.
    void start_dht();

    // Prepares the next work directory (its store holding `messages`)
    // without starting anything, so that a test can shape it first; the
    // daemon's index.
    std::size_t prepare_daemon(const std::vector<Message>& messages = {});
    // prepare_daemon, then start_daemon.
    std::size_t add_daemon(const std::vector<Message>& messages = {});
    // The daemon binary start_daemon runs from then on (the tests' build,
    // with its short pause, unless set).
    void set_daemon_binary(std::string path) { daemon_binary_ = std::move(path); }
    // Starts the daemon `index` in its work directory (killing it first if
    // it still runs); its output is appended to the same logs.
    DaemonProcess& start_daemon(std::size_t index);
    DaemonProcess& restart_daemon(std::size_t index) { return start_daemon(index); }
    // SIGKILL and reap; the wait status.
    int kill_daemon(std::size_t index);

    std::size_t daemon_count() const { return daemons_.size(); }
    // REQUIRES: the daemon was started.
    DaemonProcess& daemon(std::size_t index) { return *daemons_.at(index); }
    std::string workdir(std::size_t index) const;
    std::string store(std::size_t index) const;
    // Everything daemon `index` printed on standard output, over all its
    // starts so far ("" before the first).
    std::string output_of(std::size_t index) const;

    // What another peer does to publish a message: its content under its
    // name, then, once that succeeded, its name under the channel key.
    bool publish(const Message& message);
    // Many at once: all contents first (those that failed put again, up to
    // three more times), then the names whose content was stored. How many
    // names were announced.
    std::size_t publish_all(const std::vector<Message>& messages,
                            std::chrono::milliseconds timeout = std::chrono::minutes(2));
    // One announcement under the channel key, any bytes.
    bool announce(const std::string& name);

    // Waits until the store of every daemon in `which` (all when empty)
    // holds every name of `names`; `poll` (if any) runs between checks,
    // about every `interval`. False on time-out.
    bool wait_for_stores(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                         const std::vector<std::size_t>& which = {},
                         const std::function<void()>& poll = {},
                         std::chrono::milliseconds interval = std::chrono::milliseconds(200));

    // Waits until daemon `index` has finished `cycles` more cycles than it
    // had when called (its pause lines). False on time-out or exit.
    bool wait_for_cycles(std::size_t index, std::size_t cycles, std::chrono::milliseconds timeout);

    // True while the daemon's process has not ended (it is not reaped here).
    bool daemon_alive(std::size_t index);

private:
    TempDir root_ {"bildirim-network"};
    std::size_t dht_nodes_;
    std::unique_ptr<LocalDht> dht_;
    std::unique_ptr<DhtPeer> peer_;
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;
    std::string daemon_binary_;
};

// A local DHT and a planting peer in a child process of their own, so that a
// benchmark measuring its own process (memory, threads, CPU) sees nothing of
// the network's work.
class ForkedNetwork {
public:
    // REQUIRES: no thread has been started in this process yet (it forks),
    // and the process is in its private network namespace.
    explicit ForkedNetwork(std::size_t dht_nodes);
    ~ForkedNetwork();
    ForkedNetwork(const ForkedNetwork&) = delete;
    ForkedNetwork& operator=(const ForkedNetwork&) = delete;

    bool started() const { return child_ > 0; }
    std::uint16_t bootstrap_port() const { return LocalDht::kDaemonBootstrapPort; }

    // The child's peer puts every pair (many at once); how many succeeded,
    // or 0 when the child did not answer within `timeout`.
    std::size_t plant(const std::vector<std::pair<std::string, std::string>>& items,
                      std::chrono::milliseconds timeout = std::chrono::minutes(3));

private:
    bool request(const std::string& line, std::string& reply, std::chrono::milliseconds timeout);

    pid_t child_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    TempDir scratch_ {"bildirim-forked-network"};  // for handing over large requests
};

}  // namespace bildirim_test
