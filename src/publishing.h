// Publishing: every name on the feed list whose stored content hashes to it
// is put under its message key, and only when that put succeeded is the name
// announced under the channel key.
#pragma once

#include "node.h"

namespace bildirim {

// One pass over the feed list (BESLEME_LISTE), through blocking puts on
// `node`. Prints nothing when the feed list cannot be opened.
void besleme_yap(Kalvor::Node& node);

}  // namespace bildirim
