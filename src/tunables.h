// SPDX-License-Identifier: GPL-3.0-or-later
// Every tunable of the daemon, in one place: each default with its reason.
// The figures measured behind them are in docs/benchmarks.md.
//
// What peers must agree on is not here: the layout of the DHT and the size
// of a message stand beside the store and the node (message_store.h,
// node.h; docs/protocol.md). What is here any daemon may choose on its own.
// Settings that a build or a caller chooses are set by name in the options
// structs of the stages (ReceiveOptions, PublishOptions, RepairOptions,
// CycleOptions, WindowSettings, ChannelReadLimits, ChannelMemory::Settings);
// these are their defaults.
#pragma once

#include <chrono>
#include <cstddef>

namespace bildirim {

// --- DHT operations in flight (operation_window.h) --------------------------

// The one cap on DHT operations in flight, for reading and for writing.
// Over a wide-area link every operation costs several round trips, which a
// window of this size overlaps, while it bounds what a stage holds in memory.
constexpr std::size_t kDefaultWindow = 64;

// The receiving stage's window: a daemon catching up fetches every message
// of the channel in one cycle, and over a wide-area link that is bounded by
// the gets in flight. It holds at most this many fetched contents of up to
// 64 KiB each, 16 MiB.
constexpr std::size_t kFetchWindow = 256;

// Operation starts per second, at most. Storing nodes drop requests past
// 1,024 per second from one address, and one read or write costs each node
// it reaches about two requests; both of the daemon's nodes share its
// address. 400 starts per second keeps a node that sees every request of
// ours (a small network) under that limit with room to spare, and is above
// what either link reaches with the window alone.
constexpr double kDefaultStartsPerSecond = 400.0;

// Each fetch is a search of a key of its own, which reaches some 14 nodes
// (OpenDHT's SEARCH_NODES): on a larger network each node sees only its
// share of the fetches, so their pace grows with the nodes heard from, each
// node seeing no more of ours than at kDefaultStartsPerSecond on a small
// one; at most kMostFetchPaceFactor times that (fetch_starts_per_second).
constexpr double kNodesOfASearch = 14.0;
constexpr double kMostFetchPaceFactor = 4.0;

// The receiving stage's pace is kept on average, not start by start: time
// it spends on other work (handling what its fetches brought) is credited,
// up to this many starts, so that work between starts does not slow the
// pace down (WindowSettings::pacing_credit). Its fetches go to keys of
// their own; the channel read's requests all reach the same few nodes, and
// bursts of them made its steady cycles fall back to whole reads.
constexpr std::size_t kPacingCredit = 32;

// --- The memory of the channel (channel_memory.h) ---------------------------

// The names recently seen or announced (recent_names.h), both windows
// shorter than the 10-minute lifetime of a DHT value:
// - seen: 150 s, and at least the next kSeenReads reads of the channel. A
//   name seen at t may expire right after t; then it is published again once
//   the window is over, about two cycles (50 s pause plus the cycle's own
//   work) after it really vanished. Two cycles also ride out one read that
//   missed it. The count of reads keeps that promise when a cycle takes
//   longer than the seconds allow: however slow a cycle, the reads after a
//   sighting have their chance before the name counts as gone.
// - announced: 450 s. Our own put lives 10 minutes; trusting it for three
//   quarters of that leaves the last 150 s to the seen window, so a name is
//   never trusted past its lifetime on our word alone.
constexpr std::chrono::seconds kSeenWindow {150};
constexpr std::chrono::seconds kAnnouncedWindow {450};
constexpr unsigned kSeenReads = 2;

// A whole read of the channel costs every node that stores it about one
// request per value (OpenDHT asks for each value by itself), so with many
// daemons whole reads are what those nodes carry. The view keeps the channel
// by its id lists, reads by id what they and it disagree on, and reads a
// piece whole where they disagree on many; the whole channel is read again
// only as a backstop, for what the lists can hide (a value the one node
// whose list comes back lacks, an id that carries other data since its value
// expired): after a time drawn between this and twice it, at least
// kWholeReadSecondsPerValue a value the channel holds, so that a daemon's
// whole reads cost a storing node at most a quarter of a request a second.
// Drawn afresh for each read, so that daemons started together fall apart.
constexpr std::chrono::minutes kWholeReadBackstop {60};
constexpr std::chrono::seconds kWholeReadSecondsPerValue {4};
// A whole read's pieces start no faster than this many values a second on
// average: OpenDHT asks each storing node for every value of a piece at
// once, and storing nodes drop requests past 1,024 a second from one
// address (both of a daemon's nodes share it). 400 leaves room for the
// daemon's other requests under 500 a second at any storing node; 2,000
// names are read whole in about 5 s, 50,000 in about 125 s.
constexpr double kWholeReadValuesPerSecond = 400.0;
// Idle time credited to that pace, at most: a quarter second (100 values),
// so that no second holds more than about 500 of a read's values, while a
// small channel's pieces still start at once.
constexpr std::chrono::milliseconds kWholeReadCredit {250};
// A whole piece waits this long at most for its own id list, which sets its
// pace; a list that comes later leaves the piece to go as the largest. The
// 18 lists of a read queue on the one key and all come back within about
// 2 s over a 25 ms delay line.
constexpr std::chrono::milliseconds kListAwaitedForPace {5000};
// A small channel is read by its whole id list (and its one plain get) only
// when a read the id lists vouched for found it small within this long: a
// value's lifetime.
constexpr std::chrono::minutes kSmallChannelTrusted {10};

// Names whose content was not found (fetch_backoff.h): after its k-th miss
// in a row a name sits out min(2^(k-1), kMostCyclesOut) cycles (plus a
// spread drawn from the name), or kLongestWait, whichever ends first, so
// content that appears late is fetched within about five minutes.
constexpr std::size_t kMostCyclesOut = 32;
constexpr std::chrono::seconds kLongestWait {300};
// Fetches of one name in one cycle that found nothing, at most: a name
// announced twice (under our id and a plain peer's) is tried for each
// announcement, as a reader of every value would; one a stranger announced
// thousands of times, under ids of its own, would otherwise be fetched as
// many times over, one after the other.
constexpr unsigned kTriesOfANameInACycle = 2;

// Values of a message key the repair takes in, at most, when it looks for
// the content under any id because another value keeps the name's own id
// (content_repair.h): the copies of a few holders fit, a stranger's
// forgeries beside them cost no more than this a period.
constexpr std::size_t kRepairKeyValues = 64;

// Whole reads of one piece within one read of the channel, at most: a piece
// is read whole again while a repeated read still brings new values, while
// its list names fewer than were read, or while it is far below its
// siblings; a stranger can keep each of those true, so past this the piece
// stands as read and what its list names besides is read by id.
constexpr std::size_t kMostWholeReadsOfAPiece = 3;
// The forged bytes a fetch takes in before it gives up for the cycle,
// doubling with each fetch of the name that gave up in a row: forgeries
// that come first cannot keep the genuine value out for ever, while what
// they cost per cycle stays about constant.
constexpr std::size_t kFirstForgedAllowance = 512 * 1024;
constexpr std::size_t kLargestForgedAllowance = 64 * 1024 * 1024;
// Reads in flight at once of a message key where forgeries stand: of a
// name announced under its own id whose content was not under it, or of a
// name that missed before. Each goes by the key's id list, one value at a
// time, but what is on its way when it stops still arrives from every
// storing node, so many at once made a stranger's forgeries under many
// names cost the daemon their size many times over in memory. Reads of a
// name's own id, and of plain peers' names, are not limited.
constexpr std::size_t kWholeKeyReadsInFlight = 4;
// Ids of forged values under one message key remembered, so as not to read
// them again within their lifetime: 1,024 are as many as a fetch at the
// largest allowance reads of forgeries of 64 KiB.
constexpr std::size_t kForgedIdsKept = 1024;
// What a read of one listed id of a message key counts against the forged
// allowance at least, when it does not bring the content: a read by id
// costs its search and a request at every storing node (about 14 kB a read
// of a key where nothing stands, measured), however little the value
// weighs. So the first allowance reads at most 32 listed ids a try.
constexpr std::size_t kListedIdReadBytes = 16 * 1024;
// How long the receiving stage waits for its fetches in flight to end
// before it renews the reading node (kRenewWithinStageAfter), at most;
// past it the renewal waits for as many operations again.
constexpr std::chrono::seconds kRenewalDrain {5};
// Operations of the reading node within a receiving stage, most of them
// finding nothing, after which it is renewed there: about 500 searches,
// some 4 MiB of OpenDHT's memory.
constexpr std::size_t kRenewWithinStageAfter = 500;
// glibc's malloc arenas for the whole process (M_ARENA_MAX).
constexpr int kMallocArenas = 2;
// Fetches of names whose allowance grew (forgeries made them give up) that
// run at once: each may hold its allowance while it runs.
constexpr std::size_t kRetriesInFlight = 4;
// Names that missed before tried again in one cycle, at most (half of them
// those that missed fewest times in a row, half those waiting longest):
// anyone can announce any number of names with nothing behind them, and
// each try costs a read or two, some 14 kB received on a small network. At
// 1,000 a cycle, a cycle of such tries received 2.5-5 times what a daemon
// receives in an undisturbed cycle; at 250, 1.2-1.7 times. 250 are some
// 1 s of the fetches' pace, and bring each of 20,000 such names round about
// once in 80 cycles, while a name seen lately waits only for the names
// seen as lately.
// Without such a flood every name comes round at its own interval.
constexpr std::size_t kRetriesPerCycle = 250;

// Cycles a name is skipped after its first failed write, and at most
// (fetch_policy.h): a read-only or failing disk is not written to every
// cycle, yet a name is tried again once the disk recovers.
constexpr unsigned kFirstSkip = 1;
constexpr unsigned kMaxSkip = 16;

// How long a plain value lives at the storing nodes unless put again
// (OpenDHT's USER_DATA type).
constexpr std::chrono::seconds kValueLifetime {600};

// Keeping what we put alive (content_repair.h): a message whose
// announcement we put is put again before that put expires, at the last
// cycle that surely comes in time: kKeepMarginPercent of the lifetime is
// left for the puts themselves and for the storing nodes' clocks, and the
// next cycle is expected after half again the longest of the last
// kKeepIntervals intervals between cycles. Never before half the lifetime,
// so that a daemon whose cycles are long does not put every cycle.
constexpr unsigned kKeepMarginPercent = 10;
constexpr std::size_t kKeepIntervals = 4;

// The other holders of a message stand down while it stays listed; when it
// vanishes (its keeper left), each waits its seen window plus a share of
// this many cycle pauses drawn at random, and the first whose wait ends
// puts it; the others see it back at their next read. Two pauses spread the
// holders over about three cycles.
constexpr unsigned kStandDownPauses = 2;

// Daemons started together with the same store (a fleet that boots, a
// benchmark) read the empty channel at the same moment: what the store holds
// then is published at a moment drawn for each name within this many
// pauses, and the second cycle waits a drawn share of one pause more, once,
// so that their reads fall apart and the first to publish a name is seen by
// the others before they publish it too. Four pauses leave few names to any
// one cycle, so that a name's put follows its read closely.
constexpr unsigned kStartSpreadPauses = 4;

// The content check of messages someone else keeps alive (content_repair.h):
// each held message once a period, at a phase of its own drawn from its id
// and from a random offset of this daemon's, so holders check at different
// times: with one holder content gone under a living announcement is put
// back within the period and a cycle; with n holders, checking at phases
// of their own, after period / (n + 1) on average. 20 minutes: half the
// reads of checking every value lifetime, and back within 30 minutes with
// one holder. Past kMaxChecksPerCycle due names in one cycle the rest wait
// for the next, so one cycle stays bounded.
constexpr std::chrono::seconds kDefaultRepairPeriod {1200};
constexpr std::size_t kMaxChecksPerCycle = 2000;

// How often a long receiving stage tells the supervisor how far it has come
// (systemd's STATUS=): often enough that `systemctl status` shows a
// catch-up moving, rarely enough that a short stage says nothing.
constexpr std::chrono::seconds kProgressEvery {5};

// --- The store --------------------------------------------------------------

// The reserve users' builds keep when not told otherwise, in percent of the
// blocks and of the inodes (the build setting BILDIRIM_STORE_RESERVE_PERCENT):
// the store usually lives on the root file system, which must not fill up.
constexpr unsigned kDefaultStoreReservePercent = 5;

// Threads that write fetched messages (store_writer.h): a durable write is
// mostly waiting on the disk, and a few in parallel keep the receiving
// stage's thread free.
constexpr std::size_t kWriterThreads = 4;

// How long a termination signal waits at most for writes on other threads
// (termination.h): a write takes milliseconds; a hung disk must not keep the
// daemon from ending.
constexpr std::chrono::seconds kEndWaitsForWrites {5};

// The node cache (node_cache.h): a node takes about 60 bytes and a routing
// table holds a few hundred, so a file past this is not ours.
constexpr std::size_t kMaxCacheBytes = 1024 * 1024;
// The nodes the cache holds, at most: those heard from most recently are
// written, and only the first this many of a file are used. A runner's
// routing table on a network of a million nodes holds some 150 nodes per
// address family (8 to a bucket, some 18 buckets); 256 keep the freshest of
// both runners' tables, far more than the one live node a restart needs,
// while pinging them all at start costs each node at most some 80 KB (about
// 100 bytes a ping, three attempts). A cache of thousands of dead
// addresses costs no more than that.
constexpr std::size_t kMostCachedNodes = 256;

// --- Reaching the DHT (network_watch.h) -------------------------------------

// How long the first cycle waits for a node that answers: a node joins a
// healthy network within a round trip or two, and the first cycle must not
// take a slow start for a cut.
constexpr std::chrono::seconds kJoinGrace {5};
// How long a look-up of the bootstrap host may take: a name server that does
// not answer must not stall the cycle.
constexpr std::chrono::milliseconds kResolveBound {10000};

// --- Reading the channel (channel_read.h) -----------------------------------

// The distinct dropped values remembered by id, at most: far more than the
// 64 Ki values a storing node keeps under one key. Past it a drop is still
// counted, perhaps twice, and its id may be asked for again.
constexpr std::size_t kDroppedIdsMax = 131072;

}  // namespace bildirim

namespace Kalvor {

// --- The node (node.h) ------------------------------------------------------

// The most bytes of other peers' values each of our nodes stores for the
// network (OpenDHT counts the data of each value; 64 MiB by default, and a
// node stores whatever reaches it up to that). 8 MiB holds a channel of
// about 100,000 names, or some 130 messages of the largest size, which is
// ample for a node that is one of many storing a key; past it OpenDHT
// drops first the values of the address that stores the most, which is
// where a flood comes from. Both nodes together so hold at most 16 MiB of
// strangers' data, instead of 128 MiB that one peer could fill.
//
// OpenDHT keeps every value a node puts in its own storage as well, for the
// value's lifetime, and counts it against the same limit, yet never drops
// it: OpenDHT 2.4.12 then searches for something to drop for ever, with
// the node's thread at 100% (Dht::expireStore). So a node's limit is this
// plus the bytes it put in the last kPutMemory (a value lives 10 minutes
// unless put again), kept kStorageHeadroom ahead of them.
constexpr std::size_t kNodeStorageLimit = 8 * 1024 * 1024;
constexpr std::chrono::minutes kPutMemory {11};
constexpr std::size_t kStorageHeadroom = 16 * 1024 * 1024;

// How often a node asks its runner's own thread something cheap, and how
// long an unanswered question takes to count the runner stuck (OpenDHT 2.4
// can loop for ever in its storage code, see runner_watch.h). Nothing a
// runner does in its loop takes a minute.
constexpr std::chrono::seconds kRunnerCheckEvery {5};
constexpr std::chrono::seconds kRunnerStuckAfter {60};

// How long any wait of ours on one DHT operation may last before the
// operation counts as failed. Healthy operations, and the slowest failures
// OpenDHT reports itself, end far sooner (docs/internals.md, "Bounded
// waits"): past this bound the runner is taken to have lost the request.
constexpr std::chrono::milliseconds kDefaultWaitBound {60000};

// Every wait of ours is cut into slices of at most this, and the daemon's
// liveness hook (bildirim::report_progress) is called between them, so a
// slow but healthy operation never looks like a frozen daemon.
constexpr std::chrono::milliseconds kWaitSlice {1000};

// OpenDHT keeps every search a node made for an hour and each get walks
// them, so a node that made thousands of searches grows slow and large
// (about 8 KiB a search): the daemon renews each of its nodes once it has
// started this many operations (Node::renew_when_heavy), about one
// catch-up of 1,000 messages, some 50 steady reads, or one cycle of the
// content repair at 10,000 messages; the reading node also within a long
// receiving stage, between its fetches.
constexpr std::size_t kRenewAfterOperations = 1000;

// Replies to many reads in flight arrive together, each value from several
// of the nodes that hold it, and overflow the kernel's default receive
// buffer; every lost part costs a retransmission. This much is asked for;
// the kernel grants at most net.core.rmem_max.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

}  // namespace Kalvor
