// SPDX-License-Identifier: GPL-3.0-or-later
// The synchronisation daemon: start-up and the endless cycle that runs every
// stage in a fixed order on the main thread (docs/internals.md). The names
// the stages share are in shared_names.h.
#pragma once

#include "channel_memory.h"
#include "content_repair.h"
#include "cycle_counts.h"
#include "node.h"
#include "shared_names.h"
#include "store_space.h"

#include <functional>
#include <string>

namespace bildirim {

class StoreWriter;

// The bootstrap service both nodes join through.
extern const char* const kBootstrapService;  // "4222"

// Printed (warning) in a cycle whose channel read or lists failed, in place
// of publishing: what a failed list would have it put is what others keep.
extern const char* const kPublishingSkippedLine;

struct Settings {
    std::string bootstrap_host;
    unsigned cycle_pause_seconds = 50;
    // Percent of the blocks and of the inodes of the store's file system
    // that the daemon leaves free (store_space.h).
    unsigned store_reserve_percent = kDefaultStoreReservePercent;
    // How often each held message's content is read back (content_repair.h).
    std::chrono::seconds repair_period = kDefaultRepairPeriod;
};

// Blocking put of the bytes of `text` under `key`; the put's outcome.
bool gonder(Kalvor::Node& node, std::string& key, std::string text);

// How one cycle runs; each field set by name.
struct CycleOptions {
    CycleCounts* counts = nullptr;  // what the stages did, if wanted
    // The repair of vanished content spreads over cycles: a caller that
    // runs a single cycle, or moves the memory's clock by hand, may leave it
    // out.
    bool repair = true;
    // The threads that write fetched messages, kept for the daemon's life;
    // none: threads of the receiving stage's own.
    StoreWriter* writer = nullptr;
    // Told how far a long receiving stage has come (ReceiveOptions::progress).
    std::function<void(const ReceiveProgress&)> receiving_progress;
    // Told how far a long read of the channel has come (ChannelReadLimits::progress).
    std::function<void(const ReadProgress&)> reading_progress;
};

// One pass over the stages: search (first node), then, with auto-feed on,
// the list pipeline, publishing and the repair of vanished content (second
// node). An error raised inside a stage is reported in one line on standard
// error and the pass goes on. `memory` carries what the daemon knows of the
// channel from one pass to the next (channel_memory.h): the names announced
// or seen, so a name a read missed is not published again while it is
// recent; the view the read plans by; the back-off and skips of fetches; the
// repair's place in its period.
void run_cycle(Kalvor::Node& reader, Kalvor::Node& writer, ChannelMemory& memory,
               const CycleOptions& options = {});

// Exit status when the store directory cannot be created (EX_CANTCREAT of
// <sysexits.h>), set apart from 1, a node that could not start.
constexpr int kStoreErrorExit = 73;
// Exit status when a DHT node's runner is stuck for good (EX_SOFTWARE):
// OpenDHT 2.4 can loop for ever in its storage code (runner_watch.h), and
// only a new process has a node again.
constexpr int kNodeStuckExit = 70;
// The line (after "hata: ") that says so.
std::string node_stuck_line();

// The daemon: creates the store, locks the working directory, prints the key
// line, starts both nodes (joining through the node cache as well as the
// bootstrap host), tells a supervisor it is ready and cycles for ever, each
// cycle begun by a look at whether it reaches the DHT (network_watch.h) and
// ended by saving the node cache and the status line. When the store cannot be created it returns kStoreErrorExit at
// once, after one "hata: " line on standard error naming the store and the
// reason (mkdir's own message may come before it), with nothing on standard
// output and no node started. It returns 75 after one such line when another
// daemon holds the working directory (instance_lock.h), and 1 when a node
// cannot start. Otherwise it never returns: SIGINT, SIGTERM and SIGHUP end
// the process (termination.h), and a node found stuck ends it with
// kNodeStuckExit after one node_stuck_line().
int run_daemon(const Settings& settings);

}  // namespace bildirim
