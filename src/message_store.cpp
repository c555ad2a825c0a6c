// SPDX-License-Identifier: GPL-3.0-or-later
#include "message_store.h"

#include "retry_eintr.h"
#include "termination.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bildirim {

const char* const kStoreDir = "mesajlar";

namespace {
// Every temporary file of a write starts with this; no message name does.
const char* const kTempPrefix = ".yaziliyor.";
}  // namespace

namespace {

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = retry_eintr([&] { return ::write(fd, data, size); });
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool is_usable_file_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool is_message_name(const char* data, std::size_t size)
{
    return name_fault(data, size) == NameFault::none;
}

NameFault name_fault(const char* data, std::size_t size)
{
    if (size != kMessageNameLength)
        return NameFault::length;
    bool control = false;
    bool other = false;
    bool upper = false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            continue;
        if (c < 0x20 || c == 0x7f)
            control = true;
        else if (c >= 'A' && c <= 'F')
            upper = true;
        else
            other = true;
    }
    if (control)
        return NameFault::control;
    if (other)
        return NameFault::other;
    return upper ? NameFault::upper_case : NameFault::none;
}

std::string message_path(const std::string& name)
{
    return std::string(kStoreDir) + "/" + name;
}

bool message_file_opens(const std::string& name)
{
    if (!is_usable_file_name(name))
        return false;
    const int fd = retry_eintr([&] { return ::open(message_path(name).c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string dosya_icerik_al(const std::string& name)
{
    std::string content;
    if (!is_usable_file_name(name))
        return content;
    const int fd = retry_eintr([&] { return ::open(message_path(name).c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0)
        return content;

    // Read straight into the result, sized from the file, so the bytes are
    // copied once; a file that grows meanwhile is read on to its end. A read
    // error ends the content like the end of the file does: the bytes read so
    // far are what the caller gets, and verification rejects them.
    struct stat info {};
    std::size_t expected = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        expected = static_cast<std::size_t>(info.st_size);
    content.resize(expected);
    std::size_t filled = 0;
    bool at_end = false;
    while (filled < content.size()) {
        const ssize_t got = retry_eintr(
            [&] { return ::read(fd, &content[filled], content.size() - filled); });
        if (got <= 0) {
            at_end = true;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    char block[16 * 1024];
    while (!at_end) {
        const ssize_t got = retry_eintr([&] { return ::read(fd, block, sizeof block); });
        if (got <= 0)
            break;
        content.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

Status write_message_file(const std::string& name, const std::string& content)
{
    if (!is_usable_file_name(name))
        return Status::Error("not a usable file name");
    const std::string target = message_path(name);
    // A termination signal waits until the temporary file is renamed or gone.
    TerminationHeld held;
    if (TerminationHeld::ending())
        return Status::Error("the daemon is ending");
    std::string temporary = std::string(kStoreDir) + "/" + kTempPrefix + "XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return Status::Error(errno_text("cannot create a temporary file in the store"));
    // Owner read/write, group/other read: what a plain file stream would get
    // under the usual umask, rather than mkstemp's private 0600. The umask
    // can only be read by setting it, so it is read once, before writes
    // run on several threads.
    static const mode_t mask = [] {
        const mode_t found = ::umask(0);
        ::umask(found);
        return found;
    }();
    ::fchmod(fd, 0666 & ~mask);

    std::string error;
    bool ok = write_all(fd, content.data(), content.size());
    if (!ok)
        error = errno_text("cannot write the message");
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno_text("cannot sync the message");
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno_text("cannot close the message");
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno_text("cannot move the message into place");
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return Status::Error(std::move(error));
    }
    // Make the rename itself durable; the content is already in place, so a
    // failure here is not worth undoing the write for.
    const int dir = ::open(kStoreDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return Status::Ok();
}

std::vector<std::string> held_message_names()
{
    std::vector<std::string> names;
    DIR* store = ::opendir(kStoreDir);
    if (store == nullptr)
        return names;
    while (const dirent* entry = ::readdir(store)) {
        const std::string name = entry->d_name;
        if (is_message_name(name))
            names.push_back(name);
    }
    ::closedir(store);
    return names;
}

int remove_partial_writes()
{
    int removed = 0;
    DIR* store = ::opendir(kStoreDir);
    if (store == nullptr)
        return removed;
    const std::string prefix = kTempPrefix;
    while (const dirent* entry = ::readdir(store)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (::unlinkat(::dirfd(store), name.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(store);
    return removed;
}

}  // namespace bildirim
