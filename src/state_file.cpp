// SPDX-License-Identifier: GPL-3.0-or-later
#include "state_file.h"

#include "retry_eintr.h"
#include "termination.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace bildirim {

namespace {

// Replaces a file as a whole by way of a temporary one. replace_state_file opens the temporary
// file, passes the bytes through write_all, then syncs, closes and renames it. The first step to
// fail supplies the message through errno_text, which must run before another system call changes
// errno.
std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A write may take fewer bytes than asked: if 6 of 10 go out, done is 6 and the next call asks for
// the last 4.
bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

Status replace_state_file(const char* path, const char* temp, const std::string& bytes)
{
    TerminationHeld held;
    const int fd = retry_eintr([&] { return ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
    if (fd < 0)
        return Status::Error(errno_text(std::string("cannot create ") + temp));
    std::string error;
    if (!write_all(fd, bytes))
        error = errno_text(std::string("cannot write ") + temp);
    else if (::fsync(fd) != 0)
        error = errno_text(std::string("cannot sync ") + temp);
    // Closed after a failure too, so the descriptor is not leaked; the earlier error is the one
    // kept.
    if (::close(fd) != 0 && error.empty())
        error = errno_text(std::string("cannot close ") + temp);
    // Renamed only once synced, or a crash could leave `path` naming incomplete data.
    if (error.empty() && ::rename(temp, path) != 0)
        error = errno_text(std::string("cannot rename ") + temp);
    if (!error.empty()) {
        ::unlink(temp);
        return Status::Error(error);
    }
    // Makes the rename itself durable for a `path` directly in the working directory. A failure
    // here is not reported, as the new file is already in place.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return Status::Ok();
}

}  // namespace bildirim
