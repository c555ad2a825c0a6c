// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the daemon reaches the DHT at all. Cut off (no bootstrap host,
// no network), a cycle looks like one on an empty channel; so the start of
// that state is said once on standard error, with what is known of the
// bootstrap host and the nodes, and its end once again. Never every cycle.
#pragma once

#include "node.h"
#include "status.h"
#include "tunables.h"

#include <chrono>
#include <string>

namespace bildirim {

class NetworkWatch {
public:
    // `cached_nodes`: how many nodes the node cache gave at start.
    NetworkWatch(std::string bootstrap_host, std::string service, std::size_t cached_nodes);

    // At the start of a cycle. Cut off means that neither node has a
    // contact that answered it lately, the two nodes themselves left out.
    // When that state begins, one "hata: " line names the bootstrap host and
    // whether it resolved, and how many nodes are known; when it ends, one
    // "hata: DHT connected again, N nodes" line. The first call waits up to
    // kJoinGrace for a contact before it decides. While cut off, each call
    // pings the bootstrap host's addresses from both nodes.
    void check(Kalvor::Node& reader, Kalvor::Node& writer);

    bool cut_off() const { return cut_off_; }

private:
    std::string host_;
    std::string service_;
    std::size_t cached_nodes_;
    bool first_ = true;
    bool cut_off_ = false;
};

// The contacts that answered lately over both nodes (the larger count:
// the two mostly know the same nodes), each node's sibling left out.
Kalvor::Node::Contacts network_contacts(const Kalvor::Node& reader, const Kalvor::Node& writer);

// What the resolver says of `host` (service `service`, UDP): ok when it
// resolves, with `addresses` set to its numeric addresses; else an error
// with the resolver's reason (gai_strerror's words). Waits `bound` at most
// (a resolver that does not answer is an error too).
Status resolve_host(const std::string& host, const std::string& service, std::string& addresses,
                    std::chrono::milliseconds bound);

}  // namespace bildirim
