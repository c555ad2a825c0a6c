// SPDX-License-Identifier: GPL-3.0-or-later
#include "node_cache.h"

#include "console.h"
#include "retry_eintr.h"
#include "state_file.h"
#include "status.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bildirim {

// Carries a list of DHT nodes over from one run to the next. load() reads the packed list into
// memory, bootstrap() passes it to a node if it held at least one, and save() packs what the given
// nodes know and replaces the file. load() and save() share a copy of the bytes last known to be
// on disk, so load() belongs before the first save(): an unchanged list then costs no write.
const char* const kNodeCacheFile = "bildirim.dugumler";
const char* const kNodeCacheTempFile = ".bildirim.dugumler.yaziliyor";

namespace {

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The whole file, or throws std::runtime_error with the reason. Sets
// `missing` instead when there is no file at all.
Kalvor::Blob read_cache(bool& missing)
{
    missing = false;
    const int fd = retry_eintr([] { return ::open(kNodeCacheFile, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw std::runtime_error(errno_text("it cannot be opened"));
    }
    Kalvor::Blob bytes;
    std::uint8_t block[16 * 1024];
    for (;;) {
        const ssize_t got = retry_eintr([&] { return ::read(fd, block, sizeof block); });
        if (got < 0) {
            // The reason is built before close(), which may itself change errno.
            const std::string reason = errno_text("it cannot be read");
            ::close(fd);
            throw std::runtime_error(reason);
        }
        if (got == 0)
            break;
        bytes.insert(bytes.end(), block, block + got);
        // Checked after each block, so an oversized file is given up at most 16 KiB past the limit
        // instead of being read whole. A file of exactly kMaxCacheBytes passes.
        if (bytes.size() > kMaxCacheBytes) {
            ::close(fd);
            throw std::runtime_error("it is larger than any list of nodes (over 1 MiB)");
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

void NodeCache::load()
{
    ::unlink(kNodeCacheTempFile);
    loaded_.clear();
    loaded_count_ = 0;
    try {
        bool missing = false;
        Kalvor::Blob bytes = read_cache(missing);
        if (missing)
            return;
        // Counting comes before the move: if it throws, loaded_ stays empty and the count stays 0,
        // so bootstrap() does nothing.
        loaded_count_ = Kalvor::count_packed_nodes(bytes);
        loaded_ = std::move(bytes);
        written_ = loaded_;
    } catch (const std::exception& e) {
        print_hata_line(std::string("the node cache ") + kNodeCacheFile + " is not used: " + e.what() +
                        "; joining through the bootstrap host alone");
    }
}

void NodeCache::bootstrap(Kalvor::Node& node) const
{
    if (loaded_count_ > 0)
        node.bootstrap_from(loaded_);
}

void NodeCache::save(const std::vector<const Kalvor::Node*>& nodes)
{
    std::size_t count = 0;
    Kalvor::Blob bytes = Kalvor::pack_known_nodes(nodes, count);
    if (count == 0 || bytes == written_)
        return;
    const Status written = replace_state_file(kNodeCacheFile, kNodeCacheTempFile, std::string(bytes.begin(), bytes.end()));
    if (written.ok()) {
        written_ = std::move(bytes);
        // Forgetting the reason lets the same failure be reported again if it returns after a good
        // write.
        last_error_.clear();
        return;
    }
    if (written.message() != last_error_)
        print_hata_line(std::string("the node cache ") + kNodeCacheFile +
                        " was not written: " + written.message());
    last_error_ = written.message();
}

}  // namespace bildirim
