// SPDX-License-Identifier: GPL-3.0-or-later
// The synchronisation daemon: start-up and the endless cycle that runs every
// stage in a fixed order on the main thread (docs/internals.md). The names
// the stages share are in shared_names.h.
#pragma once

#include "fetch_backoff.h"
#include "node.h"
#include "recent_names.h"
#include "shared_names.h"

#include <string>

namespace bildirim {

// The bootstrap service both nodes join through.
extern const char* const kBootstrapService;  // "4222"

struct Settings {
    std::string bootstrap_host;
    unsigned cycle_pause_seconds = 50;
};

// Blocking put of the bytes of `text` under `key`; the put's outcome.
bool gonder(Kalvor::Node& node, std::string& key, std::string text);

// One pass over the stages: search (first node), then, with auto-feed on,
// the list pipeline and publishing (second node). An error raised inside a
// stage is reported in one line on standard error and the pass goes on.
// `recent` carries the names announced or seen from one pass to the next
// (its expired entries are dropped first), so a name a read missed is not
// published again while it is recent.
void run_cycle(Kalvor::Node& reader, Kalvor::Node& writer, RecentNames& recent);
// The same with the back-off of names whose content was not found carried
// from one pass to the next as well (fetch_backoff.h).
void run_cycle(Kalvor::Node& reader, Kalvor::Node& writer, RecentNames& recent, FetchBackoff& backoff);

// The same with a memory of this pass only.
void run_cycle(Kalvor::Node& reader, Kalvor::Node& writer);

// Exit status when the store directory cannot be created (EX_CANTCREAT of
// <sysexits.h>), set apart from 1, a node that could not start.
constexpr int kStoreErrorExit = 73;

// The daemon: creates the store, locks the working directory, prints the key
// line, starts both nodes, tells a supervisor it is ready and cycles for
// ever. When the store cannot be created it returns kStoreErrorExit at
// once, after one "hata: " line on standard error naming the store and the
// reason (mkdir's own message may come before it), with nothing on standard
// output and no node started. It returns 75 after one such line when another
// daemon holds the working directory (instance_lock.h), and 1 when a node
// cannot start. Otherwise it never returns.
int run_daemon(const Settings& settings);

}  // namespace bildirim
