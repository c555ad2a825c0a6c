// SPDX-License-Identifier: GPL-3.0-or-later
// The node cache: the DHT nodes the daemon's runners knew, kept in its
// working directory, so that a daemon restarted after its bootstrap host is
// gone for good meets the network through them.
//
// The file holds the nodes as OpenDHT exports them (their ids and
// addresses, packed with msgpack): at most kMostCachedNodes, those heard
// from most recently first. It is written atomically, at most once a
// cycle, and only while the runners know any node: a daemon cut off from
// the network keeps the last list it had. Of a longer file (an older
// daemon's, or a foreign one) only the first kMostCachedNodes are used, so
// dead entries cost a bounded number of pings, never the rejoining.
#pragma once

#include "node.h"

#include <string>
#include <vector>

namespace bildirim {

// "bildirim.dugumler", in the working directory.
extern const char* const kNodeCacheFile;
// ".bildirim.dugumler.yaziliyor": the cache being written, renamed over it
// once complete.
extern const char* const kNodeCacheTempFile;

class NodeCache {
public:
    // Reads the cache and removes a temporary file a write cut short left.
    // A missing cache (a first start) is nothing to say; one that is empty,
    // unreadable or garbled is one "hata: " line naming the file and why,
    // and the daemon goes on with its bootstrap host alone.
    void load();

    // How many nodes load() read (0 when none).
    std::size_t loaded() const { return loaded_count_; }

    // Hands the nodes read to `node` to ping, beside its bootstrap host.
    void bootstrap(Kalvor::Node& node) const;

    // Writes the nodes that `nodes` heard from most lately (at most
    // kMostCachedNodes, the most recent first): to the temporary
    // file, synced, renamed over the cache, the directory synced. Nothing
    // is written when they know none, or when the same bytes stand there
    // already. A write that fails is one "hata: " line, said again only
    // when the reason changes; the cache keeps what it held.
    void save(const std::vector<const Kalvor::Node*>& nodes);

private:
    Kalvor::Blob loaded_;
    std::size_t loaded_count_ = 0;
    Kalvor::Blob written_;
    std::string last_error_;
};

}  // namespace bildirim
