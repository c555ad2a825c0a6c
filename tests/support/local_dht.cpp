// SPDX-License-Identifier: GPL-3.0-or-later
#include "local_dht.h"

#include "private_network.h"

#include <opendht/dhtrunner.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace bildirim_test {

namespace {

// Hashes exactly size() bytes, so embedded zero bytes count and no terminator is added. Every put
// and get below goes through here, which is why the same text always meets at the same key.
dht::InfoHash key_of(const std::string& text)
{
    return dht::InfoHash::get(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// Starts the runner first and only then joins the bootstrap node. Joining is not finished when
// this returns: callers use wait_connected() or wait_for_nodes() before they rely on the network.
// With own_port 0 the system picks the port, and port() tells which.
DhtPeer::DhtPeer(std::uint16_t bootstrap_port, std::uint16_t own_port, const char* address)
    : runner_(std::make_unique<dht::DhtRunner>())
{
    dht::DhtRunner::Config config {};
    // The runner works on its own thread, so the blocking waits below are woken by its callbacks
    // without anyone driving a loop.
    config.threaded = true;
    // Every loopback node shares one address: without this, the per-address
    // request limit throttles a busy local network.
    config.dht_config.node_config.max_peer_req_per_sec = -1;
    config.dht_config.node_config.max_req_per_sec = -1;
    // Binding to a given address needs the overload that takes IPv4, IPv6 and port as text; the
    // other one takes the port alone.
    if (address != nullptr)
        runner_->run(address, "::1", std::to_string(own_port).c_str(), config);
    else
        runner_->run(own_port, config);
    if (bootstrap_port != 0)
        runner_->bootstrap("127.0.0.1", std::to_string(bootstrap_port));
}

DhtPeer::~DhtPeer()
{
    stop();
}

// Joins the runner's thread but keeps the runner object, so the destructor calls join() once more
// after an explicit stop.
void DhtPeer::stop()
{
    if (runner_)
        runner_->join();
}

bool DhtPeer::wait_connected(std::chrono::milliseconds timeout) const
{
    return wait_for_nodes(1, timeout);
}

void DhtPeer::meet(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Port and address go in network byte order: 4222 is 0x107E and must lie in memory as 10 7E.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    runner_->bootstrap(dht::SockAddr(reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

// Polls the count of good IPv4 nodes every 5 ms. The count is tested before the deadline, so a
// zero timeout still answers true when enough nodes are already known; LocalDht::start() relies on
// that.
bool DhtPeer::wait_for_nodes(std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (runner_->getNodesStats(AF_INET).good_nodes < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::uint16_t DhtPeer::port() const
{
    return runner_->getBoundPort(AF_INET);
}

bool DhtPeer::put(const std::string& key, const std::string& bytes, std::chrono::milliseconds timeout)
{
    return put_typed(key, bytes, dht::ValueType::USER_DATA.id, timeout);
}

bool DhtPeer::put_typed(const std::string& key, const std::string& bytes, std::uint16_t type,
                        std::chrono::milliseconds timeout)
{
    // The callback shares ownership of the promise because it may run after a time-out has ended
    // this call; a promise on the stack would be gone by then. False therefore means failed or not
    // answered yet, and the value may still be stored later.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto value = std::make_shared<dht::Value>(type, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    runner_->put(key_of(key), value, dht::DoneCallbackSimple([done](bool ok) { done->set_value(ok); }));
    if (result.wait_for(timeout) != std::future_status::ready)
        return false;
    return result.get();
}

bool DhtPeer::put_with_id(const std::string& key, const std::string& bytes, std::uint64_t id,
                          std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto value = std::make_shared<dht::Value>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The id must be set before the put: OpenDHT draws a random one for a value whose id is still
    // 0, so passing 0 here pins nothing.
    value->id = id;
    runner_->put(key_of(key), value, dht::DoneCallbackSimple([done](bool ok) { done->set_value(ok); }));
    if (result.wait_for(timeout) != std::future_status::ready)
        return false;
    return result.get();
}

std::vector<std::string> DhtPeer::get(const std::string& key, std::chrono::milliseconds timeout)
{
    auto pending = runner_->get(key_of(key));
    std::vector<std::string> found;
    // The future delivers the whole list at once, so a time-out drops values that had already
    // arrived.
    if (pending.wait_for(timeout) != std::future_status::ready)
        return found;
    for (const auto& value : pending.get())
        found.emplace_back(value->data.begin(), value->data.end());
    return found;
}

std::size_t DhtPeer::put_many(const std::vector<std::pair<std::string, std::string>>& items,
                              std::chrono::milliseconds timeout, std::size_t in_flight,
                              std::vector<std::size_t>* failed)
{
    // Shared with the callbacks: a put still pending at the time-out may
    // complete after this frame is gone.
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t pending = 0;
        std::vector<bool> succeeded;
    };
    auto progress = std::make_shared<Progress>();
    // Sized before the first put, so a callback only sets its own entry. Items that are never
    // started or never answered simply stay false.
    progress->succeeded.assign(items.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // With a window of 0 the wait below could never be satisfied and no put would start.
    if (in_flight == 0)
        in_flight = 1;
    for (std::size_t index = 0; index < items.size(); ++index) {
        {
            std::unique_lock<std::mutex> lock(progress->mutex);
            // Waits for a free slot. With 300 items and a window of 128, the first 128 start at
            // once and the next waits for a callback. If the window is still full at the deadline,
            // the remaining items are not started.
            if (!progress->changed.wait_until(lock, deadline, [&] { return progress->pending < in_flight; }))
                break;
            // Counted before the put, since its callback may run before put() returns and would
            // take the unsigned count below zero. The lock is released first because the callback
            // takes the same mutex.
            ++progress->pending;
        }
        const auto& item = items[index];
        auto value = std::make_shared<dht::Value>(
            reinterpret_cast<const std::uint8_t*>(item.second.data()), item.second.size());
        runner_->put(key_of(item.first), value, dht::DoneCallbackSimple([progress, index](bool ok) {
                         std::lock_guard<std::mutex> lock(progress->mutex);
                         --progress->pending;
                         if (ok)
                             progress->succeeded[index] = true;
                         progress->changed.notify_all();
                     }));
    }
    std::unique_lock<std::mutex> lock(progress->mutex);
    // The same deadline covers the draining. The result is not needed: a put still pending has no
    // success flag and is counted as failed below.
    progress->changed.wait_until(lock, deadline, [&] { return progress->pending == 0; });
    std::size_t succeeded = 0;
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (progress->succeeded[index])
            ++succeeded;
        else if (failed)
            failed->push_back(index);
    }
    return succeeded;
}

LocalDht::LocalDht(std::size_t extra_nodes) : extra_nodes_(extra_nodes)
{
    start();
}

LocalDht::~LocalDht()
{
    stop();
}

// Nodes are appended and front() is taken as the bootstrap node, so a restart must follow stop(),
// which empties the list.
void LocalDht::start()
{
    const std::uint16_t wanted = in_private_network() ? kDaemonBootstrapPort : 0;
    // The first start uses the wanted port, where 0 lets the system choose; the port actually
    // bound is remembered. A later start asks for that one again, so those who know the address
    // can rejoin.
    nodes_.push_back(std::make_unique<DhtPeer>(0, bootstrap_port_ ? bootstrap_port_ : wanted));
    bootstrap_port_ = nodes_.front()->port();
    for (std::size_t i = 0; i < extra_nodes_; ++i)
        nodes_.push_back(std::make_unique<DhtPeer>(bootstrap_port_));
    // Every node meets every other at once, as in a network that has run
    // for a while; left to themselves they would take seconds, and values
    // put meanwhile would be stored on whichever few nodes answered.
    for (const auto& node : nodes_)
        for (const auto& other : nodes_)
            if (other != node)
                node->meet(other->port());
    // One deadline is shared by all the nodes. Once it has passed, the negative rest is clamped to
    // 0 and each remaining node gets a single check. With 4 extra nodes there are 5, and each
    // waits for the other 4. A time-out is not reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& node : nodes_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        node->wait_for_nodes(nodes_.size() - 1, std::max(left, std::chrono::milliseconds(0)));
    }
}

// The stopped node stays in the list until stop(), so front() still means the bootstrap node.
void LocalDht::stop_bootstrap_node()
{
    if (!nodes_.empty())
        nodes_.front()->stop();
}

void LocalDht::stop()
{
    // Destroying the peers joins their runners. The port and the node count are kept for the next
    // start().
    nodes_.clear();
}

std::unique_ptr<DhtPeer> LocalDht::new_peer(const char* address) const
{
    auto peer = std::make_unique<DhtPeer>(bootstrap_port_, 0, address);
    // Left to itself it would meet the others over seconds, through its
    // lookups; its first puts would be stored on whichever few it knew.
    for (const auto& node : nodes_)
        peer->meet(node->port());
    // The new peer is not in nodes_, so here the full count is expected, not one less. A peer that
    // met fewer in time is returned all the same.
    peer->wait_for_nodes(nodes_.size());
    return peer;
}

}  // namespace bildirim_test
