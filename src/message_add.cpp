// SPDX-License-Identifier: GPL-3.0-or-later
#include "message_add.h"

#include "crypto/sha2.h"
#include "message_store.h"
#include "retry_eintr.h"
#include "store_space.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bildirim {

namespace {

const char* const PROGRAM = "bildirim-ekle";

const char* const USAGE =
    "usage: bildirim-ekle [-C DIR] [FILE...]\n"
    "Adds each FILE (standard input when none is given, or for -) as a message\n"
    "to DIR/mesajlar, named by its SHA-256, and prints the name.\n"
    "  -C DIR      the daemon's working directory (default: the current one)\n"
    "  -h, --help  show this help\n";

std::string errno_text()
{
    return std::strerror(errno);
}

void report(const std::string& line)
{
    std::fprintf(stderr, "%s: %s\n", PROGRAM, line.c_str());
}

struct Input {
    std::string label;  // the FILE as given, or "standard input"
    std::string content;
};

// Reads at most kMaxMessageSize + 1 bytes: one byte past the limit is enough
// to refuse, and an endless stream cannot exhaust memory. Each input holds
// only its own bytes, so that thousands of small files stay small.
Status read_input(int fd, Input& input)
{
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (static_cast<unsigned long long>(info.st_size) > kMaxMessageSize)
            return Status::Error(std::to_string(info.st_size) + " bytes, more than the " +
                                 std::to_string(kMaxMessageSize) + " bytes a DHT value carries");
        input.content.reserve(static_cast<std::size_t>(info.st_size));
    }
    char block[16 * 1024];
    while (input.content.size() <= kMaxMessageSize) {
        const std::size_t want = std::min(sizeof block, kMaxMessageSize + 1 - input.content.size());
        const ssize_t got = retry_eintr([&] { return ::read(fd, block, want); });
        if (got < 0)
            return Status::Error("cannot read: " + errno_text());
        if (got == 0)
            return Status::Ok();
        input.content.append(block, static_cast<std::size_t>(got));
    }
    return Status::Error("more than the " + std::to_string(kMaxMessageSize) + " bytes a DHT value carries");
}

Status read_named_input(const std::string& path, Input& input)
{
    if (path == "-")
        return read_input(STDIN_FILENO, input);
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0)
        return Status::Error("cannot open: " + errno_text());
    Status read = read_input(fd, input);
    ::close(fd);
    return read;
}

// True when the message's file is a regular file readable by all that holds
// exactly `content`.
bool already_stored(const std::string& name, const std::string& content)
{
    struct stat info {};
    if (::stat(message_path(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & 0444) != 0444 || static_cast<unsigned long long>(info.st_size) != content.size())
        return false;
    return dosya_icerik_al(name) == content;
}

// Restores the umask it found when it goes out of scope.
class ReadableByAll {
public:
    ReadableByAll() : previous_(::umask(0)) { ::umask(previous_ & ~mode_t {0444}); }
    ~ReadableByAll() { ::umask(previous_); }
    ReadableByAll(const ReadableByAll&) = delete;
    ReadableByAll& operator=(const ReadableByAll&) = delete;

private:
    mode_t previous_;
};

// The store is only ever made by the daemon (or its operator): a mistyped
// directory must not grow a store that no daemon reads.
Status store_present()
{
    struct stat store {};
    if (::stat(kStoreDir, &store) != 0)
        return Status::Error("no message store here: " + errno_text());
    if (!S_ISDIR(store.st_mode))
        return Status::Error("no message store here: not a directory");
    return Status::Ok();
}

// Ok when `files` new messages of `bytes` in all fit in the store above the
// reserve; otherwise the error says what the file system holds, or why it
// could not be measured.
Status room_above_reserve(std::uint64_t bytes, std::uint64_t files, unsigned reserve_percent)
{
    StoreSpace space;
    Status measured = measure_store_space(kStoreDir, reserve_percent, space);
    if (!measured.ok())
        return measured;
    if (space.has_room(bytes, files))
        return Status::Ok();
    return Status::Error("the store's file system " + space.describe());
}

}  // namespace

Status add_message(const std::string& content, std::string& name, unsigned reserve_percent)
{
    if (content.size() > kMaxMessageSize)
        return Status::Error(std::to_string(content.size()) + " bytes, more than the " +
                             std::to_string(kMaxMessageSize) + " bytes a DHT value carries");
    if (Status present = store_present(); !present.ok())
        return present;
    name = sha256(content);
    if (already_stored(name, content))
        return Status::Ok();
    if (const Status room = room_above_reserve(content.size(), 1, reserve_percent); !room.ok())
        return Status::Error("it would cross the reserve: " + room.message());
    const ReadableByAll readable;
    return write_message_file(name, content);
}

int run_bildirim_ekle(int argc, char* argv[], unsigned reserve_percent)
{
    const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    std::string directory;
    bool directory_given = false;
    optind = 0;  // a fresh scan, should this ever run twice in one process
    opterr = 0;  // our own messages, under the program's name
    for (;;) {
        const int option = ::getopt_long(argc, argv, "C:h", long_options, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'C':
            if (directory_given) {
                report("-C given more than once");
                std::fputs(USAGE, stderr);
                return 2;
            }
            directory = optarg;
            directory_given = true;
            break;
        case 'h':
            std::fputs(USAGE, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        default:
            if (optopt == 'C')
                report("-C needs a directory");
            else if (optopt != 0)
                report(std::string("unknown option -") + static_cast<char>(optopt));
            else
                report(std::string("unknown option ") + argv[optind - 1]);
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (paths.empty())
        paths.emplace_back("-");
    if (std::count(paths.begin(), paths.end(), std::string("-")) > 1) {
        report("standard input (-) given more than once");
        std::fputs(USAGE, stderr);
        return 2;
    }

    // All inputs first, relative to where the command started: one that
    // cannot be read or is too large stops the whole command before the
    // store is touched.
    std::vector<Input> inputs(paths.size());
    bool inputs_ok = true;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        inputs[i].label = paths[i] == "-" ? "standard input" : paths[i];
        if (const Status read = read_named_input(paths[i], inputs[i]); !read.ok()) {
            report(inputs[i].label + ": " + read.message());
            inputs_ok = false;
        }
    }
    if (!inputs_ok) {
        report("nothing added");
        return 1;
    }

    const std::string store_label = (directory_given ? directory + "/" : std::string()) + kStoreDir;
    if (directory_given && ::chdir(directory.c_str()) != 0) {
        report("cannot change to " + directory + ": " + errno_text() + "; nothing added");
        return 1;
    }
    if (const Status present = store_present(); !present.ok()) {
        report(store_label + ": " + present.message() + "; nothing added");
        return 1;
    }
    // All messages at once against the reserve, so that a command that
    // would cross it adds nothing (each write checks again, for a daemon
    // filling the store meanwhile).
    std::uint64_t new_bytes = 0;
    std::uint64_t new_files = 0;
    std::set<std::string> counted;
    for (const Input& input : inputs) {
        const std::string name = sha256(input.content);
        if (counted.insert(name).second && !already_stored(name, input.content)) {
            new_bytes += input.content.size();
            ++new_files;
        }
    }
    if (new_files > 0) {
        if (const Status room = room_above_reserve(new_bytes, new_files, reserve_percent); !room.ok()) {
            const std::string messages =
                new_files == 1 ? std::string("1 message") : std::to_string(new_files) + " messages";
            report(store_label + ": " + messages + " (" + size_text(new_bytes) + ") would cross the reserve: " +
                   room.message() + "; nothing added");
            return 1;
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string name;
        if (const Status added = add_message(inputs[i].content, name, reserve_percent); !added.ok()) {
            report(inputs[i].label + ": " + store_label + ": " + added.message() + "; " +
                   (i == 0 ? std::string("nothing added")
                           : "only the first " + std::to_string(i) + " of " + std::to_string(inputs.size()) +
                                 " messages were added (named above)"));
            return 1;
        }
        std::printf("%s\n", name.c_str());
        std::fflush(stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report("cannot write the names to standard output: " + errno_text() +
               "; the messages were added");
        return 1;
    }
    return 0;
}

}  // namespace bildirim
