// SPDX-License-Identifier: GPL-3.0-or-later
// Receiving: reading the channel and fetching what the store lacks.
//
// DHT layout (docs/protocol.md): under the channel key every value is one
// announcement, the 64 bytes of a message name and nothing else; under the
// key of a message name every value is a candidate content of that message.
#pragma once

#include "channel_memory.h"
#include "channel_read.h"
#include "cycle_counts.h"
#include "node.h"
#include "operation_window.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bildirim {

class StoreWriter;

// How one receiving stage runs; each field set by name.
struct ReceiveOptions {
    // The fetches' window (fetch_window_settings() is the daemon's).
    WindowSettings window;
    // The channel read's (channel_read.h).
    ChannelReadLimits read;
    WindowStats* stats = nullptr;   // what the fetches' window saw, if wanted
    CycleCounts* counts = nullptr;  // names read and messages stored, if wanted
    // The threads that write fetched messages ahead of their turn, kept for
    // the daemon's life; none: threads of this call only.
    StoreWriter* writer = nullptr;
    // Told how far the stage has come, on this thread, once
    // kProgressEvery has passed since its fetches began and at most once
    // every kProgressEvery after that: a long catch-up shows it moving.
    std::function<void(const ReceiveProgress&)> progress;
    // For tests: edits the id list of a message key as it arrives (what a
    // stranger's storing node that answers first can make of it).
    std::function<void(const std::string& name, std::vector<std::uint64_t>& ids)> edit_key_list;
};

// Reads every announcement under `key` (in pieces, see channel_read.h),
// writes each usable name as one line of the network list (AMESAJ_LISTE),
// prints it, and fetches the message of every name whose file the store
// lacks. Prints the key and " anahtar arama bulunamadı!" when the channel
// holds nothing.
//
// It begins the cycle of `memory` (ChannelMemory::begin_cycle), reads by its
// view, and leaves there what the read found: the names seen, the ids taken.
// Every name the memory still holds as recent that this read did not bring,
// and whose file the store has, is added at the end of the network list,
// unprinted: a read that missed it does not put it on the feed list again.
// No network list is written when the read brought nothing and no such name
// is left.
//
// The content reads run side by side in a bounded window, yet everything is
// printed and written exactly as if each announcement were handled to its
// end before the next: in announcement order, with presence decided as that
// order decides it (a name announced again while its first fetch is in
// flight waits for that fetch, and is fetched again only if it stored
// nothing). The stage holds at most one window of fetched contents.
//
// The memory's fetch policy decides what may be fetched (fetch_policy.h): a
// name it holds back, for lack of room above the store's reserve or after a
// failed write of it, is listed and printed in the roll-call like any, with
// no fetch line and no outcome: no fetch happened.
//
// Only message names (message_store.h: is_message_name) are read: any other
// value under the key is dropped as it arrives, and one warning line on
// standard error says how many were and why. Each name is held once, and
// handled once for every value that carries it.
//
// The memory's back-off carries, from cycle to cycle, the names whose
// content was not found (fetch_backoff.h): one not due in this cycle is held
// back like the above, listed and in the roll-call, not fetched, nothing
// else printed. Each fetch verifies every value as it arrives, keeps the
// first that hashes to the name and ends there, and gives up at its forged
// allowance; it holds at most one candidate content. Fetches of names that
// missed before start at most kRetriesInFlight at a time while the stage
// looks ahead.
//
// A reading node that has started kRenewAfterOperations operations is
// renewed first (Kalvor::Node::renew_when_heavy).
void arama(Kalvor::Node& node, std::string& key, ChannelMemory& memory, const ReceiveOptions& options = {});

// Fetches the message `name` and stores the first delivered value whose
// SHA-256 is the name, atomically, printing its bytes. Prints
// name + " içerik arama bulunamadı!" when nothing is stored under the name,
// and name + " içerik uyumsuz" when values came but none matches; the store
// is then left unchanged. Returns at once for what is not a message name.
void icerik_arama(Kalvor::Node& node, std::string& name);

}  // namespace bildirim
