// SPDX-License-Identifier: GPL-3.0-or-later
// The message store: the directory "mesajlar" in the working directory, one
// regular file per message, named by the SHA-256 of its content in 64
// lowercase hex digits and holding the raw bytes.
//
// Every path the daemon forms from a name goes through this file, so the
// rule of which names may become paths lives in one place.
#pragma once

#include "status.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bildirim {

// "mesajlar"
extern const char* const kStoreDir;

// A name may form a path only when it is not empty, not "." or "..", and
// holds neither '/' nor a zero byte. Every real message name passes. This
// is the store's guard on its paths; a name that comes from a peer must be
// a message name as well (is_message_name), which is stricter.
bool is_usable_file_name(const std::string& name);

// The length of a message name: SHA-256 in hex.
constexpr std::size_t kMessageNameLength = 64;

// The most bytes of content one DHT value carries: OpenDHT 2.4 stores
// 65,530 bytes and fails every put of 65,531. A bigger message would fail to
// publish in every cycle for ever, so it is never added to a store, and a
// fetch counts every content it may still have to write at this size.
constexpr std::size_t kMaxMessageSize = 65530;

// A message name is exactly 64 lowercase hex digits: content is named by
// its SHA-256, so nothing else can ever verify. Every value under the
// channel key and every name fetched must be one.
bool is_message_name(const char* data, std::size_t size);
inline bool is_message_name(const std::string& name)
{
    return is_message_name(name.data(), name.size());
}

// Why bytes are not a message name, for counting what peers sent.
enum class NameFault {
    none,        // a message name
    length,      // not 64 bytes long
    upper_case,  // 64 hex digits, some of them upper case
    control,     // a control byte: line feed, escape, zero byte, ...
    other,       // anything else that is not a lowercase hex digit
};
// A control byte counts before another stray character, which counts
// before upper case.
NameFault name_fault(const char* data, std::size_t size);

// "mesajlar/" + name. REQUIRES: is_usable_file_name(name).
std::string message_path(const std::string& name);

// True when the message's file can be opened for reading (nothing is read).
// False for an unusable name, without touching the file system.
bool message_file_opens(const std::string& name);

// Exactly the bytes of the message's file. Empty for a missing or unreadable
// file, a directory, or an unusable name (then nothing is opened). Never
// throws, never prints, never changes the store.
std::string dosya_icerik_al(const std::string& name);

// Replaces the message's file with `content` atomically: the bytes go to a
// hidden temporary file in the store (its name starts with '.', so store
// listings never show it), which is synced, renamed over the target, and the
// directory synced. On failure the temporary file is removed, the previous
// file is left as it was, and the error says why. An unusable name is
// refused the same way.
Status write_message_file(const std::string& name, const std::string& content);

// The message names the store holds files of, in no order (temporary
// files and other names left out); none when it cannot be read.
std::vector<std::string> held_message_names();

// Removes the temporary files that a write cut short (by a kill or a power
// loss) left in the store. Called once at start-up, before any write; the
// number of files removed.
int remove_partial_writes();

}  // namespace bildirim
