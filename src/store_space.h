// SPDX-License-Identifier: GPL-3.0-or-later
// The room on the store's file system, and the reserve kept free there.
//
// The store usually sits on the root file system (/var/lib/bildirim), and
// anyone on the channel can announce valid messages. So nothing is written
// into the store that would leave less than the reserve free: a share of the
// file system's blocks and of its inodes, as statvfs counts them for an
// unprivileged writer (f_bavail of f_blocks, f_favail of f_files). A file
// system with no inode limit (f_files 0) is counted by blocks alone.
#pragma once

#include "status.h"
#include "tunables.h"

#include <cstdint>
#include <string>

namespace bildirim {

struct StoreSpace {
    std::uint64_t block_size = 0;      // f_frsize
    std::uint64_t free_blocks = 0;     // f_bavail
    std::uint64_t free_inodes = 0;     // f_favail
    bool counts_inodes = false;        // f_files != 0
    std::uint64_t reserve_blocks = 0;  // the reserve's share of f_blocks, rounded up
    std::uint64_t reserve_inodes = 0;  // the reserve's share of f_files, rounded up

    // True when `files` new files of `bytes` in all, and `other_inodes`
    // inodes besides, still leave the reserve free. Each file may take one
    // block more than its bytes fill (the last one partly used, the
    // directory growing).
    bool has_room(std::uint64_t bytes, std::uint64_t files, std::uint64_t other_inodes = 0) const;

    // "has 1.9 MiB and 120 inodes free, the reserve is 2.0 MiB and 100
    // inodes" (without the inodes where none are counted).
    std::string describe() const;
};

// Measures the file system that holds `path` and the reserve of
// `reserve_percent` (at most 100) on it into `space`. An error when statvfs
// fails; `space` is left as it was then.
Status measure_store_space(const std::string& path, unsigned reserve_percent, StoreSpace& space);

// A size in bytes as a person reads it: "512 B", "60.0 KiB", "1.9 MiB".
std::string size_text(std::uint64_t bytes);

}  // namespace bildirim
