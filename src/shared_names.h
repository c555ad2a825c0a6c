// SPDX-License-Identifier: GPL-3.0-or-later
// The names every stage of the daemon shares: the channel key and the list
// files. They sit below the stages, so a stage never includes the cycle.
#pragma once

#include <string>

namespace bildirim {

// The daemon never changes them; a benchmark (cycle_cost_bench) points
// BILDIRIM_ANAHTAR at channels of its own between cycles. The pipeline
// composes every command and path from them at the moment of use, so a
// change holds from the next stage on.
extern std::string BILDIRIM_ANAHTAR;  // "torvek-bildirim": the channel key
extern std::string AMESAJ_LISTE;      // "ag.liste": names read from the channel
extern std::string YMESAJ_LISTE;      // "yerel.liste": names in the store
extern std::string BESLEME_LISTE;     // "besleme.liste": names to publish
extern bool OTO_BESLEME;              // auto-feed: build the lists and publish

}  // namespace bildirim
