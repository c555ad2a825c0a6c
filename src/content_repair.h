// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping every message the daemon holds alive in the DHT, content and
// announcement.
//
// Values live 10 minutes unless put again. A message whose announcement we
// put (publishing, or this stage) is ours to keep: before our put expires
// both are put again, in the cycle that is the last to come surely in time
// (repair_schedule.h), with no read-back, so that a reader never finds it
// gone while we run. One line a stage says how many (debug):
//   <n> messages kept alive: put again before expiring
// and one a name whose puts failed:
//   <name> kept alive: putting it again before it expires failed
// (warning, after "err.. DHT operation failed." on standard error); it is
// put again in the next cycle. Other holders stand down while the channel
// lists a message; one whose keeper left is published again by the first
// holder whose stand-down ends (recent_names.h).
//
// The channel may also list a name whose content is gone: another peer
// keeps the 64-byte announcement alive while the content expires, and
// publishing never puts a name the channel lists. A reader would then look
// for it for ever. So once a period (20 minutes by default) each held
// message that someone else keeps and the channel lists is
// read back by its value id, the names spread evenly over the period by
// their id and an offset of this daemon's, so that each cycle reads its
// share and holders read at different times; at most kMaxChecksPerCycle a
// cycle (past it the rest wait for the next cycle). A name whose own id
// another value took, and whose copy the put sequence therefore put under an
// id it drew, is read under that id (RepairSchedule::moved_copy), so the
// other value costs one put and one taken-id line, not one each period; only
// when that copy is gone is the name's own id read, and while another value
// still keeps it, the whole key (at most kRepairKeyValues values), for the
// copy whoever keeps the message put under an id of their own: found, it is
// read there from then on. Content that no longer
// stands there (no value under the id hashes to the name) is put again by
// the one put sequence (put_sequence.h); its announcement too when this
// cycle's channel read did not list the name.
//
// Printed only when content vanished, one line on standard output (notice):
//   <name> content vanished from the DHT: put again
//   <name> content vanished from the DHT: put again with its announcement
// or, when a put failed, "err.. DHT operation failed." on standard error and
//   <name> content vanished from the DHT: putting it again failed
//   <name> content vanished from the DHT: put again; putting its announcement again failed
// (warning); the name is read again in the next cycle. A taken id prints
// publishing's "hata: the value id of ..." line.
#pragma once

#include "node.h"
#include "operation_window.h"
#include "repair_schedule.h"

#include <cstddef>
#include <string>

namespace bildirim {

class ChannelMemory;

// What one stage did, for tests and benchmarks.
struct RepairStats {
    std::size_t candidates = 0;  // held names the channel lists
    std::size_t checked = 0;     // read back by id
    std::size_t vanished = 0;    // found without their content
    std::size_t put_again = 0;   // content put again with success
    std::size_t announced = 0;   // announcements put again with success
    std::size_t kept_alive = 0;  // ours, put again before they expired, with success
    WindowStats window;
};

struct RepairOptions {
    WindowSettings window;
    RepairStats* stats = nullptr;  // added to, if given
};

// One stage, after publishing: the held names the channel lists are those
// of both sorted lists, `held_list` (the store's) and `channel_list` (the
// channel's, with the names the memory keeps); `memory` tells which of them
// this cycle's read listed, keeps the repair's place and runs the clock.
void repair_content(Kalvor::Node& node, ChannelMemory& memory, const std::string& held_list,
                    const std::string& channel_list, const RepairOptions& options = {});

}  // namespace bildirim
