// SPDX-License-Identifier: GPL-3.0-or-later
// A stage or a cycle run once, on a memory of the channel of its own: what
// the read brought is all there is, as in a daemon's first cycle. A cycle
// run once leaves the repair out, since the repair spreads over cycles.
#pragma once

#include "bildirim.h"
#include "channel_memory.h"
#include "channel_search.h"
#include "node.h"
#include "publishing.h"

#include <string>

namespace bildirim_test {

inline void run_single_cycle(Kalvor::Node& reader, Kalvor::Node& writer)
{
    bildirim::ChannelMemory memory;
    bildirim::CycleOptions options;
    options.repair = false;
    bildirim::run_cycle(reader, writer, memory, options);
}

inline void arama_once(Kalvor::Node& node, std::string& key, const bildirim::ReceiveOptions& options = {})
{
    bildirim::ChannelMemory memory;
    bildirim::arama(node, key, memory, options);
}

inline void besleme_once(Kalvor::Node& node, const bildirim::PublishOptions& options = {})
{
    bildirim::ChannelMemory memory;
    bildirim::besleme_yap(node, memory, options);
}

}  // namespace bildirim_test
