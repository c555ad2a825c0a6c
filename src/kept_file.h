// SPDX-License-Identifier: GPL-3.0-or-later
// The messages this daemon keeps alive (repair_schedule.h), kept in its
// working directory across restarts: a daemon restarted would otherwise
// find its own announcements on the channel, stand down for them as for
// anyone's, and let them expire, and readers would miss them until a holder
// published them again minutes later.
//
// The file ("bildirim.tutulanlar") holds a line a message:
//   <name> <when our last puts of it began, Unix seconds> <moved id>
// the moved id in hex, 0 when our copy of its content stands under the
// name's own id. It is replaced as a whole (state_file.h), at most once a
// cycle and only when what we keep changed. At start a put older than a
// value's lifetime is left out (it has expired: publishing sees to it), and
// one dated in the future (the clock was set back) counts as due at once.
#pragma once

#include "repair_schedule.h"

#include <chrono>
#include <string>
#include <vector>

namespace bildirim {

// "bildirim.tutulanlar", in the working directory.
extern const char* const kKeptFile;
// ".bildirim.tutulanlar.yaziliyor": the file being written.
extern const char* const kKeptTempFile;

class KeptFile {
public:
    // Hands what the file holds to `schedule`, for values that live
    // `lifetime`, and removes a temporary file a write cut short left. A
    // missing file is nothing to say; one that cannot be read, or lines that
    // are no such line, are one "hata: " line naming the file and why (the
    // rest is used).
    void load(RepairSchedule& schedule, std::chrono::seconds lifetime);

    // Writes what `schedule` keeps, when it changed since the last write. A
    // write that fails is one "hata: " line, said again only when the reason
    // changes; the file keeps what it held.
    void save(const RepairSchedule& schedule);

private:
    std::vector<RepairSchedule::KeptPut> written_;
    std::string last_error_;
};

}  // namespace bildirim
