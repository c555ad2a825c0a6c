// The synchronisation daemon: its shared names, start-up and the endless
// cycle that runs every stage in a fixed order on the main thread.
#pragma once

#include "node.h"
#include "shared_names.h"

#include <string>

namespace bildirim {

// The bootstrap service both nodes join through.
extern const char* const BOOTSTRAP_SERVISI;  // "4222"

struct Ayarlar {
    std::string bootstrap_host;
    unsigned cycle_pause_seconds = 50;
};

// Blocking put of the bytes of `text` under `key`; the put's outcome.
bool gonder(Kalvor::Node& node, std::string& key, std::string text);

// One pass over the stages: search (first node), then, with auto-feed on,
// the list pipeline and publishing (second node). An error raised inside a
// stage is reported in one line on standard error and the pass goes on.
void senkronizasyon_adimi(Kalvor::Node& okuyan, Kalvor::Node& yazan);

// The daemon: creates the store, prints the key line, starts both nodes and
// cycles for ever. Returns 0 at once, silently, when the store directory
// cannot be created; returns 75 after one line on standard error when
// another daemon holds the working directory (instance_lock.h), 1 after one
// such line when start-up fails. Otherwise it never returns.
int calistir(const Ayarlar& ayarlar);

}  // namespace bildirim
