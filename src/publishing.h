// Publishing: every name on the feed list whose stored content hashes to it
// is put under its message key, and only when that put succeeded is the name
// announced under the channel key.
#pragma once

#include "node.h"
#include "operation_window.h"

namespace bildirim {

// One pass over the feed list (BESLEME_LISTE) on `node`. Prints nothing when
// the feed list cannot be opened.
//
// The puts of several lines run side by side in a bounded window, each
// line's own puts one after the other (the announcement only once its
// content put succeeded); each line's echo and outcome are printed
// together, in feed-list order, exactly as a line-by-line pass prints them.
// The feed list is read only as far ahead as the window reaches.
void besleme_yap(Kalvor::Node& node, const WindowSettings& window = WindowSettings {},
                 WindowStats* stats = nullptr);

}  // namespace bildirim
