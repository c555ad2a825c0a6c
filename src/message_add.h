// SPDX-License-Identifier: GPL-3.0-or-later
// bildirim-ekle: adding messages to a store by hand, one command instead of
// computing a SHA-256 and copying a file under it.
//
// A message is added by the store's own atomic write, so a daemon running on
// the same directory at the same time sees either no file or the whole one,
// and needs no lock: it reads the store afresh every cycle.
#pragma once

#include "message_store.h"
#include "status.h"
#include "store_space.h"

#include <cstddef>
#include <string>

namespace bildirim {

// Adds `content` to the store "mesajlar" of the current working directory
// under its SHA-256 and sets `name` to that name. The file is readable by
// every user whatever the umask (the service runs as a user of its own).
// A regular file under that name that already holds exactly `content` and is
// readable by all is left untouched; anything else under the name is
// replaced atomically. An error when the content is larger than
// kMaxMessageSize, when the store is not a directory, when writing it would
// leave less than the reserve of `reserve_percent` free on the store's file
// system (store_space.h), or when the write failed; nothing of the message
// is left in the store then.
Status add_message(const std::string& content, std::string& name,
                   unsigned reserve_percent = kDefaultStoreReservePercent);

// The command line `bildirim-ekle [-C DIR] [FILE...]`; the exit status.
// Each FILE ("-" or none at all: standard input) becomes a message of
// DIR/mesajlar, DIR being the current directory unless -C names one; FILEs
// are taken relative to the directory the command started in. Every input
// is read and checked before anything is written, and when the messages
// new to the store would together leave less than the reserve of
// `reserve_percent` free on its file system, nothing is added. Prints each
// message's name on standard output, one a line, in the order given.
// Status 0: all added; 1: an error (one line each on standard error, naming
// the input or the store); 2: bad usage (usage on standard error).
int run_bildirim_ekle(int argc, char* argv[], unsigned reserve_percent = kDefaultStoreReservePercent);

}  // namespace bildirim
