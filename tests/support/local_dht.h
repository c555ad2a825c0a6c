// SPDX-License-Identifier: GPL-3.0-or-later
// A DHT network of our own on loopback, for tests and benchmarks.
//
// A bootstrap node listens on port 4222 (the service the daemon always
// uses) when the process has a private network namespace, otherwise on a
// free port; further nodes join it. DhtPeer is a bare OpenDHT runner, not
// the daemon's Node, so it plants and reads values as an independent peer
// would. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dht {
class DhtRunner;
}

namespace bildirim_test {

using namespace std::chrono_literals;

class DhtPeer {
public:
    // Joins the node at 127.0.0.1:bootstrap_port (0: joins nothing).
    // With `address`, it sends from that loopback address (127.0.0.2, say)
    // instead of 127.0.0.1: a host of its own as far as the others' counts
    // by address go.
    explicit DhtPeer(std::uint16_t bootstrap_port, std::uint16_t own_port = 0, const char* address = nullptr);
    ~DhtPeer();
    DhtPeer(const DhtPeer&) = delete;
    DhtPeer& operator=(const DhtPeer&) = delete;

    // The key of a text is the info-hash of its bytes, as in the daemon.
    bool put(const std::string& key, const std::string& bytes,
             std::chrono::milliseconds timeout = 30s);
    // The same as a value of OpenDHT's value type `type` (0 is the plain
    // type every peer of ours puts; 4, say, is OpenDHT's own TrustRequest).
    bool put_typed(const std::string& key, const std::string& bytes, std::uint16_t type,
                   std::chrono::milliseconds timeout = 30s);
    // The same with the value id `id`, as a stranger who takes the id of a
    // value it saw (or guessed) would.
    bool put_with_id(const std::string& key, const std::string& bytes, std::uint64_t id,
                     std::chrono::milliseconds timeout = 30s);
    // Values under the key in delivery order; empty on time-out as well.
    std::vector<std::string> get(const std::string& key,
                                 std::chrono::milliseconds timeout = 30s);
    // Puts every (key, bytes) pair with up to `in_flight` puts outstanding at
    // once, far faster than one blocking put after another; how many
    // succeeded before `timeout`. With `failed`, the indices of the items
    // that did not (failed, never started or unanswered), ascending.
    std::size_t put_many(const std::vector<std::pair<std::string, std::string>>& items,
                         std::chrono::milliseconds timeout = 120s, std::size_t in_flight = 128,
                         std::vector<std::size_t>* failed = nullptr);
    std::uint16_t port() const;
    // Waits until the runner has a good contact (a put made before then
    // fails at once); false on time-out.
    bool wait_connected(std::chrono::milliseconds timeout = 10s) const;
    // Pings the node at 127.0.0.1:`port`, so that the runner knows it
    // without waiting to meet it through lookups.
    void meet(std::uint16_t port);
    // Waits until the runner knows `count` nodes that answered it; false on
    // time-out.
    bool wait_for_nodes(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    // Stops the runner at once (for a node that goes away).
    void stop();

private:
    std::unique_ptr<dht::DhtRunner> runner_;
};

class LocalDht {
public:
    static constexpr std::uint16_t kDaemonBootstrapPort = 4222;

    // Starts the bootstrap node and `extra_nodes` nodes joined to it, and
    // returns once they all know each other (10 s at most).
    explicit LocalDht(std::size_t extra_nodes = 4);
    ~LocalDht();

    std::uint16_t bootstrap_port() const { return bootstrap_port_; }
    // A fresh independent peer joined to this network, that knows every
    // node of it when it returns (it waits 10 s at most). A runner that knows only its bootstrap
    // node can have a put stored on that node alone when the nodes closest
    // to the key are slow to answer (a busy machine), and the put still
    // reports success: readers ask the closest nodes and never find it.
    std::unique_ptr<DhtPeer> new_peer(const char* address = nullptr) const;

    // Takes the bootstrap node down for good; the other nodes stay up and
    // keep the network. new_peer() needs it: get peers before.
    void stop_bootstrap_node();

    // Takes every node down (the network goes away), and brings a new set
    // up on the same bootstrap port.
    void stop();
    void start();

private:
    std::size_t extra_nodes_;
    std::uint16_t bootstrap_port_ = 0;
    std::vector<std::unique_ptr<DhtPeer>> nodes_;
};

}  // namespace bildirim_test
