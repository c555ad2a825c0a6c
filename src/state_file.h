// SPDX-License-Identifier: GPL-3.0-or-later
// The small files a daemon keeps in its working directory from one run to
// the next (the node cache, the messages it keeps alive): each replaced as
// a whole, so that a crash or a kill leaves the old file or the new one,
// never a part.
#pragma once

#include "status.h"

#include <string>

namespace bildirim {

// Writes `bytes` to `temp`, syncs it, renames it over `path` and syncs the
// directory; on failure removes `temp`, leaves `path` as it was and says
// why. A termination signal waits until the rename is done or undone.
Status replace_state_file(const char* path, const char* temp, const std::string& bytes);

}  // namespace bildirim
