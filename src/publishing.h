// SPDX-License-Identifier: GPL-3.0-or-later
// Publishing: every name on the feed list whose stored content hashes to it
// is put under its message key, and only when that put succeeded is the name
// announced under the channel key (put_sequence.h).
#pragma once

#include "channel_memory.h"
#include "cycle_counts.h"
#include "node.h"
#include "operation_window.h"

namespace bildirim {

struct PublishOptions {
    WindowSettings window;
    WindowStats* stats = nullptr;   // what the window saw, if wanted
    CycleCounts* counts = nullptr;  // announcements made, if wanted
};

// One pass over the feed list (BESLEME_LISTE) on `node`. Prints nothing when
// the feed list cannot be opened.
//
// Each verified name's content and announcement are put by the one put
// sequence (put_sequence.h), which reads `memory`'s taken ids and remembers
// each announcement that succeeded there; a taken id prints one "hata: "
// line naming the key and the name. The layout is in docs/protocol.md.
//
// The steps of several lines run side by side in a bounded window, each
// line's own steps one after the other; each line's echo and outcome are
// printed together, in feed-list order, exactly as a line-by-line pass
// prints them. The feed list is read only as far ahead as the window
// reaches.
void besleme_yap(Kalvor::Node& node, ChannelMemory& memory, const PublishOptions& options = {});

}  // namespace bildirim
