// Liveness for a supervisor: long stages call ilerleme() between units of
// work, so that a watchdog can tell a slow but healthy cycle from a frozen
// one. Cheap enough to call for every message.
#pragma once

namespace bildirim {

// Tells the supervisor (if any) that the daemon is making progress.
void ilerleme();

}  // namespace bildirim
