// SPDX-License-Identifier: GPL-3.0-or-later
#include "store_space.h"

#include "retry_eintr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>

namespace bildirim {

namespace {

// Measures a file system and tells whether a write would cut into its reserve. measure_store_space
// fills a StoreSpace, with reserves from share_of; has_room and describe work on that snapshot,
// which later writes do not update. share_of divides before it multiplies, so large totals do not
// overflow: 5 percent of 250 is 2 * 5 + (250 + 99) / 100 = 13.
std::uint64_t share_of(std::uint64_t total, unsigned percent)
{
    // Rounded up, so a reserve asked for is never zero on a small file system.
    return total / 100 * percent + (total % 100 * percent + 99) / 100;
}

}  // namespace

bool StoreSpace::has_room(std::uint64_t bytes, std::uint64_t files, std::uint64_t other_inodes) const
{
    // A StoreSpace not yet measured has block size 0, which must not reach the division.
    const std::uint64_t size = block_size == 0 ? 1 : block_size;
    // With 4096-byte blocks, 10000 bytes in 2 files count as 2 + 1 + 2 = 5 blocks.
    const std::uint64_t blocks = bytes / size + (bytes % size != 0 ? 1 : 0) + files;
    // Compared before subtracting: the counts are unsigned, and free space already below the
    // reserve would wrap round to a huge number.
    if (free_blocks < reserve_blocks || free_blocks - reserve_blocks < blocks)
        return false;
    return !counts_inodes ||
           (free_inodes >= reserve_inodes && free_inodes - reserve_inodes >= files + other_inodes);
}

std::string StoreSpace::describe() const
{
    const auto inodes = [](std::uint64_t count) {
        return " and " + std::to_string(count) + (count == 1 ? " inode" : " inodes");
    };
    std::string text = "has " + size_text(free_blocks * block_size);
    if (counts_inodes)
        text += inodes(free_inodes);
    text += " free, the reserve is " + size_text(reserve_blocks * block_size);
    if (counts_inodes)
        text += inodes(reserve_inodes);
    return text;
}

Status measure_store_space(const std::string& path, unsigned reserve_percent, StoreSpace& space)
{
    struct statvfs info {};
    if (retry_eintr([&] { return ::statvfs(path.c_str(), &info); }) != 0)
        return Status::Error("cannot tell the free space of " + path + ": " + std::strerror(errno));
    // Above 100 the reserve would exceed the whole file system.
    const unsigned percent = reserve_percent > 100 ? 100 : reserve_percent;
    // f_blocks and f_bavail are counted in f_frsize units; f_bsize stands in where that is 0.
    space.block_size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    space.free_blocks = info.f_bavail;
    space.free_inodes = info.f_favail;
    space.counts_inodes = info.f_files != 0;
    space.reserve_blocks = share_of(info.f_blocks, percent);
    space.reserve_inodes = space.counts_inodes ? share_of(info.f_files, percent) : 0;
    return Status::Ok();
}

std::string size_text(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so the index stays inside the table; 2097152 bytes go from 2048 KiB
    // to "2.0 MiB".
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace bildirim
