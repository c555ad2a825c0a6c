// SPDX-License-Identifier: GPL-3.0-or-later
// A tiny tmpfs mounted over a directory, for a file system that really
// fills up. As root nothing else stops a write (permissions do not), so a
// full disk is the honest way to make one fail.
//
// The mount lives in a mount namespace private to the calling thread (the
// test's main thread, which does every file operation), with propagation
// cut, so it is never seen outside the test. Unmounted on destruction: put
// it after the TempDir that holds the mount point.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace bildirim_test {

inline bool enter_private_mounts()
{
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

class SmallTmpfs {
public:
    // `options` as for mount -o, e.g. "size=16k" or "nr_inodes=3".
    SmallTmpfs(const std::string& path, const std::string& options) : path_(path)
    {
        if (!enter_private_mounts()) {
            reason_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    ("mode=0755," + options).c_str()) != 0) {
            reason_ = "cannot mount a tmpfs on " + path + ": " + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    // Root ignores permissions: only a read-only mount stops its writes.
    bool make_read_only()
    {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

}  // namespace bildirim_test

// Skips the current test when the tmpfs could not be mounted (not root).
#define BILDIRIM_REQUIRE_MOUNTED(fs)                                  \
    do {                                                     \
        if (!(fs).mounted())                                 \
            GTEST_SKIP() << (fs).reason();                   \
    } while (0)
