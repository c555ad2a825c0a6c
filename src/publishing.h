// SPDX-License-Identifier: GPL-3.0-or-later
// Publishing: every name on the feed list whose stored content hashes to it
// is put under its message key, and only when that put succeeded is the name
// announced under the channel key.
#pragma once

#include "cycle_counts.h"
#include "node.h"
#include "operation_window.h"
#include "recent_names.h"

namespace bildirim {

// One pass over the feed list (BESLEME_LISTE) on `node`. Prints nothing when
// the feed list cannot be opened.
//
// The content goes under the message key and the announcement under the
// channel key, each as a value with the id of the name (Kalvor::value_id_of;
// the announcement with its piece label, Kalvor::piece_label_of), so all
// holders of a message share one copy of each. A content put that
// succeeded is read back by that id: when another value took it, ours is
// put again under a random id, which then decides the outcome. An
// announcement whose id the last channel read found taken
// (RecentNames::taken) is put under a random id at once. Either way one
// "hata: " line names the key and the name. Each announcement that
// succeeded is remembered in `recent` (and counted in `counts`, if any).
// The layout is in docs/protocol.md.
//
// The steps of several lines run side by side in a bounded window, each
// line's own steps one after the other (the announcement only once its
// content stands); each line's echo and outcome are printed together, in
// feed-list order, exactly as a line-by-line pass prints them. The feed
// list is read only as far ahead as the window reaches.
void besleme_yap(Kalvor::Node& node, RecentNames& recent, const WindowSettings& window = WindowSettings {},
                 WindowStats* stats = nullptr, CycleCounts* counts = nullptr);

// The same with a memory of this call only.
void besleme_yap(Kalvor::Node& node, const WindowSettings& window = WindowSettings {},
                 WindowStats* stats = nullptr);

}  // namespace bildirim
