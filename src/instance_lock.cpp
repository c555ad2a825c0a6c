// SPDX-License-Identifier: GPL-3.0-or-later
#include "instance_lock.h"

#include "console.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace bildirim {

const char* const kLockFile = "bildirim.kilit";

namespace {

std::string working_directory()
{
    char path[PATH_MAX];
    if (::getcwd(path, sizeof path) == nullptr)
        return ".";
    return path;
}

flock whole_file(short type)
{
    flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;  // to the end, however long the file grows
    return region;
}

}  // namespace

int lock_store()
{
    const std::string directory = working_directory();
    // No symbolic link is followed: the lock must be the directory's own.
    const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        print_hata_line(directory + "/" + kLockFile + ": cannot open the lock file: " +
                    std::strerror(errno));
        return kLockErrorExit;
    }

    flock lock = whole_file(F_WRLCK);
    int result;
    while ((result = ::fcntl(fd, F_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    if (result == 0)
        return 0;  // the descriptor stays open, and the lock held, until the process ends

    const int error = errno;
    if (error != EACCES && error != EAGAIN) {
        print_hata_line(directory + "/" + kLockFile + ": cannot lock: " + std::strerror(error));
        ::close(fd);
        return kLockErrorExit;
    }
    // Who holds it; unknown when it has ended in between, or lives in a
    // process namespace this one cannot see.
    flock holder = whole_file(F_WRLCK);
    std::string who = "another bildirim";
    if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0)
        who += " (pid " + std::to_string(holder.l_pid) + ")";
    ::close(fd);
    print_hata_line(directory + ": store in use by " + who + "; not started");
    return kStoreInUseExit;
}

}  // namespace bildirim
