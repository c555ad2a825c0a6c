// SPDX-License-Identifier: GPL-3.0-or-later
// The message store on real files: which names may form paths, reading
// exactly the bytes, and an atomic replacement that survives real faults
// (a full file system, no inode left, an immutable or missing store).
#include "message_store.h"
#include "crypto/sha2.h"
#include "small_tmpfs.h"
#include "temp_dir.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace bildirim_test;
using namespace std::string_literals;
using bildirim::dosya_icerik_al;
using bildirim::is_usable_file_name;
using bildirim::message_file_opens;
using bildirim::Status;
using bildirim::write_message_file;

// The explicit length is what keeps the byte. Built from the literal alone, the string would stop
// at the zero and be empty, and the zero-byte rows below would test ordinary names instead.
const std::string kZero("\0", 1);

// Zero bytes, CR/LF and high bytes up front, then `tail` random bytes.
std::string binary_content(std::size_t tail, unsigned seed = 1)
{
    // The s suffix passes the literal's length along, so the zero bytes at the front and in the
    // middle survive. As a plain C string the literal would end before its first character. The
    // same tail and seed must give the same bytes, since callers build a content twice, once for
    // its digest and once to write it.
    return "\0first\r\nsecond\n\r\0\xff\xfe end\n"s + random_bytes(tail, seed);
}

// Everything under `root`: each path with its type and, for files, bytes.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    // Keys are paths relative to root, such as "/mesajlar/a". The "file:" prefix keeps a file that
    // contains the word directory apart from a real directory. Modes, times and inodes are not
    // recorded, so two equal snapshots mean the same tree and bytes, not that no file was replaced
    // by an identical one.
    std::map<std::string, std::string> tree;
    // With an error code instead of exceptions, a root that cannot be opened gives an empty map.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string().substr(root.size());
        if (it->is_directory(error))
            tree[path] = "directory";
        else
            tree[path] = "file:" + read_file(it->path().string());
    }
    return tree;
}

ino_t inode_of(const std::string& path)
{
    // The zeroed struct makes a failed lstat return inode 0 after recording the failure, rather
    // than an indeterminate value.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The inotify events of a few directories, in the order they happened.
class Watch {
public:
    struct Event {
        std::string dir;
        std::uint32_t mask;
        std::uint32_t cookie;
        std::string name;
    };

    // IN_NONBLOCK is what lets drain() finish: once the queue is empty, read fails at once instead
    // of waiting for another event.
    Watch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
    ~Watch() { ::close(fd_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Remembers which directory the watch descriptor stands for, because the kernel reports only
    // that number with an event. A fatal assertion here returns from add() alone; the calling test
    // carries on with the failure recorded.
    void add(const std::string& dir, std::uint32_t mask)
    {
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
        ASSERT_GE(wd, 0) << dir;
        dirs_[wd] = dir;
    }

    // Every event queued so far (the calls under test are synchronous, so
    // their events are all queued when they return).
    std::vector<Event> drain()
    {
        std::vector<Event> events;
        // The kernel writes inotify_event structs straight into this buffer and the loop below
        // reads them through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                events.push_back({dirs_[event->wd], event->mask, event->cookie,
                                  event->len ? std::string(event->name) : std::string()});
                // Records vary in size. len counts the name with its zero padding, and is 0 for an
                // event on the watched directory itself. A 64-character name, for instance, is
                // padded to 80 bytes, so the step is 16 + 80 = 96. Stepping by the string's own
                // length would land inside the padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return events;
    }

private:
    int fd_;
    std::map<int, std::string> dirs_;
};

std::string describe(const std::vector<Watch::Event>& events)
{
    std::string out;
    for (const auto& e : events)
        out += e.dir + " mask=" + std::to_string(e.mask) + " cookie=" + std::to_string(e.cookie) +
               " name=" + printable(e.name) + "\n";
    return out;
}

// A fresh working directory holding an empty store; the store functions
// work relative to it.
class Store : public testing::Test {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // mkdir is only recorded here and the test body still runs.
    Store() : in_dir(dir.path())
    {
        EXPECT_EQ(::mkdir("mesajlar", 0755), 0);
    }

    // Joins the name without checking it, so tests can place and inspect files independently of
    // the store's own name rules. An empty name gives the store directory with a trailing slash,
    // the exact spelling the Watch tests compare against.
    std::string store_path(const std::string& name) const { return dir / ("mesajlar/" + name); }

    // The order of these two members matters: in_dir is built from dir's path, and members are
    // destroyed in reverse, so the working directory is given up before the directory itself goes.
    TempDir dir;
    ScopedChdir in_dir;
};

TEST(StoreNames, OnlyNamesThatStayInsideTheStoreAreUsable)
{
    // A path handed to the system ends at its first zero byte, so "a", zero, "b" would reach the
    // file "a", and a digest followed by a zero would reach the file of that digest. Only the
    // whole names "." and ".." are special: "..." and ".hidden" are ordinary entries, and so are
    // names that are not valid UTF-8.
    const struct {
        std::string name;
        bool usable;
    } cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"../escape", false},
        {"trailing/", false},
        {"/etc/passwd", false},
        {kZero, false},
        {"a" + kZero + "b", false},
        {sha256("message") + kZero, false},
        {sha256("message"), true},
        {"...", true},
        {".hidden", true},
        {"line\nfeed", true},
        {"not hexadecimal", true},
        {"back\\slash", true},
        {"\xff\xfe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_usable_file_name(c.name), c.usable) << printable(c.name);

    EXPECT_STREQ(bildirim::kStoreDir, "mesajlar");
    EXPECT_EQ(bildirim::message_path(sha256("x")), "mesajlar/" + sha256("x"));
}

// What a peer may name: 64 lowercase hex digits and nothing else, with the
// reason it is not.
TEST(StoreNames, OnlySixtyFourLowercaseHexDigitsAreAMessageName)
{
    using bildirim::NameFault;
    const std::string name = sha256("message");
    std::string upper = name;
    upper[3] = 'A';
    std::string escape = name;
    escape[0] = '\x1b';
    std::string line_feed = name;
    line_feed[63] = '\n';
    std::string zero = name;
    zero[10] = '\0';
    std::string stray = name;
    stray[5] = 'g';
    // The upper-case letter sits at index 3 and the control byte at index 7, so a check that
    // stopped at the first bad character would answer upper_case. The expected answer is control.
    std::string mixed = upper;  // a control byte counts first
    mixed[7] = '\x7f';
    // Length is judged before content: 65 bytes ending in a line feed is a length fault, while a
    // line feed as the 64th byte is a control fault. The last row is 32 + 32 = 64 high bytes.
    // Where char is signed they are negative, so a plain comparison with the space character would
    // take them for control bytes; they must count as other.
    const struct {
        std::string name;
        NameFault fault;
    } cases[] = {
        {name, NameFault::none},
        {std::string(64, '0'), NameFault::none},
        {std::string(64, 'f'), NameFault::none},
        {"", NameFault::length},
        {"..", NameFault::length},
        {name.substr(0, 63), NameFault::length},
        {name + "0", NameFault::length},
        {name + "\n", NameFault::length},
        {std::string(60 * 1024, 'a'), NameFault::length},
        {std::string(64, 'F'), NameFault::upper_case},
        {upper, NameFault::upper_case},
        {escape, NameFault::control},
        {line_feed, NameFault::control},
        {zero, NameFault::control},
        {mixed, NameFault::control},
        {stray, NameFault::other},
        {std::string(64, '.'), NameFault::other},
        {std::string(32, '\xc3') + std::string(32, '\xbc'), NameFault::other},
    };
    for (const auto& c : cases) {
        // Pointer and size are passed separately, so the name with a zero byte at index 10 is seen
        // at its full 64 bytes.
        EXPECT_EQ(bildirim::name_fault(c.name.data(), c.name.size()), c.fault) << printable(c.name);
        EXPECT_EQ(bildirim::is_message_name(c.name), c.fault == NameFault::none) << printable(c.name);
        // The store's own guard is looser: every message name forms a path.
        if (c.fault == NameFault::none) {
            EXPECT_TRUE(is_usable_file_name(c.name));
        }
    }
}

TEST_F(Store, ReadingGivesExactlyTheFileBytesOrNothing)
{
    const std::string small_binary = binary_content(100);
    // Larger than one read block of the store.
    const std::string large_binary = binary_content(200 * 1024, 2);
    // These three files are bait for the unusable names below. "a/b" really exists, and "x" is
    // what a path cut at the zero byte of "x", zero, "y" would open, so a missing name check shows
    // up as an open event and not just as a file that was not found.
    ASSERT_EQ(::mkdir(store_path("a").c_str(), 0755), 0);
    write_file(store_path("a/b"), "a file one level down");
    write_file(store_path("x"), "the file before the zero byte");
    write_file(store_path(sha256("")), "");
    write_file(store_path(sha256(small_binary)), small_binary);
    write_file(store_path(sha256(large_binary)), large_binary);
    // The name is the digest of other bytes. Reading hands the content back as it is; comparing
    // content with name is not part of dosya_icerik_al.
    write_file(store_path(sha256("real content")), "forged content");
    write_file(store_path("line\nfeed"), "under a name with a line feed");
    const std::string directory = sha256("a directory");
    ASSERT_EQ(::mkdir(store_path(directory).c_str(), 0755), 0);
    write_file(store_path(directory + "/inside"), "inside a directory");

    const struct {
        const char* label;
        std::string name;
        std::string content;
        // Left unset for the directory row: opening a directory for reading succeeds on Linux and
        // only reading from it fails, so the test fixes just the empty content.
        std::optional<bool> openable;  // unset: not part of the contract
        bool opens_nothing;
    } cases[] = {
        {"missing file", sha256("absent"), "", false, false},
        {"empty file", sha256(""), "", true, false},
        {"binary with zero bytes and CR/LF", sha256(small_binary), small_binary, true, false},
        {"larger than one read block", sha256(large_binary), large_binary, true, false},
        {"content not matching its name, unchanged", sha256("real content"), "forged content", true, false},
        {"usable name with a line feed", "line\nfeed", "under a name with a line feed", true, false},
        {"directory", directory, "", std::nullopt, false},
        {"empty name", "", "", false, true},
        {"dot", ".", "", false, true},
        {"dot dot", "..", "", false, true},
        {"slash", "a/b", "", false, true},
        {"zero byte", "x" + kZero + "y", "", false, true},
    };

    const auto before = snapshot(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + printable(c.name));
        // A new watch for each row keeps the opens of one row out of the next. The three
        // directories cover where the bad names would lead: the empty name and "." to the store
        // itself, ".." to its parent, and "a/b" into the subdirectory.
        Watch watch;
        watch.add(dir.path(), IN_OPEN | IN_ACCESS);
        watch.add(store_path(""), IN_OPEN | IN_ACCESS);
        watch.add(store_path("a"), IN_OPEN | IN_ACCESS);

        EXPECT_EQ(dosya_icerik_al(c.name), c.content);
        if (c.openable) {
            EXPECT_EQ(message_file_opens(c.name), *c.openable);
        }
        if (c.opens_nothing) {
            const auto events = watch.drain();
            EXPECT_TRUE(events.empty()) << "an unusable name was opened:\n" << describe(events);
        }
    }
    EXPECT_EQ(snapshot(dir.path()), before) << "reading changed the store";
}

TEST_F(Store, WriteStoresExactBytesUnderTheNameAndReplacesTheOldFile)
{
    const std::string replaced = sha256("new content");
    write_file(store_path(replaced), "old content, a little longer than the new one");
    // Taken before the write for the comparison at the end. The old file still holds its inode
    // while its replacement is being created, so the two numbers must differ if a new file was
    // renamed over it, and would be equal had the old one been rewritten.
    const ino_t old_inode = inode_of(store_path(replaced));

    const struct {
        const char* label;
        std::string name;
        std::string content;
    } cases[] = {
        {"empty", sha256(""), ""},
        {"binary with zero bytes and CR/LF", sha256(binary_content(1000)), binary_content(1000)},
        {"larger than a read block", sha256(binary_content(300 * 1024, 3)), binary_content(300 * 1024, 3)},
        {"line feeds only", sha256("\n\n\n"), "\n\n\n"},
        {"replacing an existing file", replaced, "new content"},
    };
    // The mode check needs a known umask: 0666 without 022 is 0644. A temporary file made by
    // mkstemp starts as 0600, so a mode left unadjusted before the rename would fail the check.
    const mode_t mask = ::umask(022);
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Status written = write_message_file(c.name, c.content);
        EXPECT_TRUE(written.ok()) << written.message();
        EXPECT_EQ(read_file(store_path(c.name)), c.content);
        EXPECT_EQ(dosya_icerik_al(c.name), c.content);
        struct stat info {};
        ASSERT_EQ(::stat(store_path(c.name).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // What a plain file stream would get under umask 022.
        EXPECT_EQ(info.st_mode & 0777, 0644u);
        names.push_back(c.name);
    }
    ::umask(mask);
    // The names are digests, so the order of the rows says nothing about their sorted order, in
    // which the listing is compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(store_path("")), names) << "no temporary file may stay behind";
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string> {"mesajlar"});
    EXPECT_NE(inode_of(store_path(replaced)), old_inode) << "replaced in place, not renamed over";
}

TEST_F(Store, WriteGoesThroughAHiddenTemporaryFileRenamedIntoPlace)
{
    const std::string content = binary_content(100 * 1024);
    const std::string name = sha256(content);
    write_file(store_path(name), "previous");

    Watch watch;
    watch.add(store_path(""), IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE);
    // IN_OPEN is left out for the parent on purpose. Opening the store to sync it would otherwise
    // also be reported here, under the name mesajlar, and fail the check that nothing outside the
    // store changed.
    watch.add(dir.path(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE);
    const Status written = write_message_file(name, content);
    ASSERT_TRUE(written.ok()) << written.message();
    const auto events = watch.drain();
    SCOPED_TRACE(describe(events));

    std::string temporary;
    std::size_t created = 0, closed = 0, moved_from = 0, moved_to = 0, dir_opened = 0;
    std::uint32_t cookie = 0;
    // Walks the events as a small state machine: create, writes and close under the temporary
    // name, moved from, moved to, then the open of the directory. The expectations inside depend
    // on the counters reached so far, so they check the order as well as the totals that follow
    // the loop.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        ASSERT_EQ(e.dir, store_path("")) << "something changed outside the store";
        if (e.mask & IN_CREATE) {
            ++created;
            temporary = e.name;
            EXPECT_EQ(temporary.rfind(".yaziliyor.", 0), 0u) << "not a hidden temporary file";
            continue;
        }
        if (e.name.empty()) {
            // The store directory itself: opened to sync the rename.
            EXPECT_TRUE(e.mask & IN_OPEN);
            EXPECT_EQ(moved_to, 1u) << "the directory is synced after the rename";
            ++dir_opened;
            continue;
        }
        if (e.mask & IN_MOVED_TO) {
            EXPECT_EQ(e.name, name);
            // The kernel gives both halves of one rename the same cookie. It was saved from the
            // moved-from event, which comes first, so a match proves that the file now under the
            // target name is the temporary one.
            EXPECT_EQ(e.cookie, cookie) << "not the temporary file moved into place";
            ++moved_to;
            continue;
        }
        // The events left at this point must carry the temporary name. An open, write or close
        // under the final name fails here, and so would closing the file only after the rename,
        // because the event would then bear the new name.
        EXPECT_EQ(e.name, temporary) << "the target was touched before the rename";
        if (e.mask & IN_CLOSE_WRITE)
            ++closed;
        if (e.mask & IN_MOVED_FROM) {
            EXPECT_EQ(closed, 1u) << "renamed before it was complete";
            cookie = e.cookie;
            ++moved_from;
        }
        EXPECT_FALSE(e.mask & IN_DELETE);
    }
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(moved_from, 1u);
    EXPECT_EQ(moved_to, 1u);
    EXPECT_GE(dir_opened, 1u);
    EXPECT_EQ(read_file(store_path(name)), content);
    EXPECT_EQ(list_dir(store_path("")), std::vector<std::string> {name});
}

TEST_F(Store, ConcurrentReaderSeesOnlyWholeContents)
{
    // The name is the digest of neither content, which write_message_file accepts. Both contents
    // have the same length, so a mixture of them could only be noticed by comparing bytes, as the
    // reader does.
    const std::string name = sha256("whichever");
    const std::string first = random_bytes(256 * 1024, 10);
    const std::string second = random_bytes(256 * 1024, 11);
    const Status written = write_message_file(name, first);
    ASSERT_TRUE(written.ok()) << written.message();

    std::atomic<bool> done {false};
    // Plain counters are enough: only the reader thread changes them, and the test reads them
    // after join(). The done flag is used by both threads at once and so has to be atomic.
    std::size_t reads = 0, torn = 0;
    std::thread reader([&] {
        for (std::size_t i = 0; i < 1'000'000 && !done.load(); ++i) {
            const std::string seen = dosya_icerik_al(name);
            ++reads;
            // A missing file reads as an empty string, which equals neither content, so a moment
            // without the file counts as torn just like a partial read.
            if (seen != first && seen != second)
                ++torn;
        }
    });
    bool all_written = true;
    std::string error;
    for (int i = 0; i < 20; ++i) {
        // Starts with second because first is already in place. Each of the 20 rewrites therefore
        // changes the content, and the last one, with i = 19, puts first back.
        const Status rewritten = write_message_file(name, i % 2 ? first : second);
        // Failures are kept for later instead of asserted here: leaving the test while the reader
        // is still joinable would end the whole process through std::terminate.
        if (!rewritten.ok()) {
            all_written = false;
            error = rewritten.message();
        }
    }
    done = true;
    reader.join();

    EXPECT_TRUE(all_written) << error;
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads, some saw a partial or missing file";
    EXPECT_EQ(list_dir(store_path("")), std::vector<std::string> {name});
}

TEST_F(Store, WriteRefusesUnusableNamesAndCreatesNothing)
{
    // With this directory present, "a/b" is a path that could really be created, so only the name
    // check stops it. The snapshot is taken from the parent of the store, where "../escape" would
    // land.
    ASSERT_EQ(::mkdir(store_path("a").c_str(), 0755), 0);
    const auto before = snapshot(dir.path());
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("../escape"), "x" + kZero + "y"}) {
        SCOPED_TRACE(printable(name));
        const Status written = write_message_file(name, "content");
        EXPECT_FALSE(written.ok());
        EXPECT_FALSE(written.message().empty());
        EXPECT_EQ(written.message().find('\n'), std::string::npos) << written.message();
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A write that really fails: what it leaves behind must be exactly what was
// there before, and it must say why in one line.
struct Arranged {
    // A shared_ptr<void> still runs the destructor of the type it was made with, so one field can
    // hold either a mount or an immutable flag.
    std::shared_ptr<void> guard;  // keeps a mount or a flag alive for the write
    std::string skip;             // non-empty: the fault cannot be made here
};

struct WriteFault {
    const char* label;
    std::size_t content_size;
    std::function<Arranged(Store&, const std::string& name)> arrange;
};

// Test names and failure messages show the row's label, not its bytes.
void PrintTo(const WriteFault& fault, std::ostream* out)
{
    *out << fault.label;
}

// Store is already a testing::Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class StoreWriteFault : public Store, public testing::WithParamInterface<WriteFault> {};

// Clears the immutable flag it set, so the TempDir can go.
class ImmutableDir {
public:
    // The descriptor stays open for the object's lifetime, since the destructor clears the flag
    // through it. The current flags are read before one bit is added, and again before it is
    // removed, so other flags on the directory are kept.
    explicit ImmutableDir(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY))
    {
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!set_)
            reason_ = std::string("cannot make ") + path + " immutable: " + std::strerror(errno);
    }
    ~ImmutableDir()
    {
        int flags = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    ImmutableDir(const ImmutableDir&) = delete;
    ImmutableDir& operator=(const ImmutableDir&) = delete;
    bool set() const { return set_; }
    const std::string& reason() const { return reason_; }

private:
    int fd_;
    bool set_ = false;
    std::string reason_;
};

Arranged mounted(std::shared_ptr<SmallTmpfs> fs)
{
    return {fs, fs->mounted() ? std::string() : fs->reason()};
}

// Each row prepares its fault after the fixture has made an empty store, and the test takes its
// snapshot only after that, so the state to be preserved includes whatever the row put there.
const WriteFault kWriteFaults[] = {
    {"FullFileSystem", 100 * 1024,
     [](Store& s, const std::string& name) {
         // The content is 100 * 1024 = 102400 bytes and the file system holds 65536, so space runs
         // out during the write and a partly written temporary file has to be removed. The
         // previous file is written after mounting, because the mount hides what lies beneath it.
         auto fs = std::make_shared<SmallTmpfs>(s.dir / "mesajlar", "size=64k");
         if (fs->mounted())
             write_file(s.dir / ("mesajlar/" + name), "previous content");
         return mounted(fs);
     }},
    {"NoInodeLeftForTheTemporaryFile", 10,
     [](Store& s, const std::string& name) {
         // The root of the tmpfs takes one inode, the previous file the other.
         auto fs = std::make_shared<SmallTmpfs>(s.dir / "mesajlar", "size=64k,nr_inodes=2");
         if (fs->mounted())
             write_file(s.dir / ("mesajlar/" + name), "previous content");
         return mounted(fs);
     }},
    {"ImmutableStore", 10,
     [](Store& s, const std::string& name) {
         // The previous file has to come first: once the directory is immutable, no entry can be
         // added, renamed or removed in it.
         write_file(s.dir / ("mesajlar/" + name), "previous content");
         auto flag = std::make_shared<ImmutableDir>(s.dir / "mesajlar");
         return Arranged {flag, flag->set() ? std::string() : flag->reason()};
     }},
    {"StoreIsARegularFile", 10,
     [](Store& s, const std::string&) {
         EXPECT_EQ(::rmdir((s.dir / "mesajlar").c_str()), 0);
         write_file(s.dir / "mesajlar", "a regular file in the way");
         return Arranged {};
     }},
    {"StoreIsMissing", 10,
     [](Store& s, const std::string&) {
         EXPECT_EQ(::rmdir((s.dir / "mesajlar").c_str()), 0);
         return Arranged {};
     }},
    {"TargetIsADirectory", 10,
     [](Store& s, const std::string& name) {
         // A regular file cannot be renamed over a directory, so even a completely written
         // temporary file cannot take this name, and it must not be left beside the directory.
         EXPECT_EQ(::mkdir((s.dir / ("mesajlar/" + name)).c_str(), 0755), 0);
         write_file(s.dir / ("mesajlar/" + name + "/inside"), "kept");
         return Arranged {};
     }},
};

TEST_P(StoreWriteFault, LeavesThePreviousStateAndSaysWhyInOneLine)
{
    const std::string content = random_bytes(GetParam().content_size, 7);
    const std::string name = sha256(content);
    // Held until the end of the test, so the mount or flag is still in force for the write and the
    // last snapshot. As a local it is released before the fixture removes the directory.
    const Arranged arranged = GetParam().arrange(*this, name);
    if (!arranged.skip.empty())
        GTEST_SKIP() << arranged.skip;
    const auto before = snapshot(dir.path());

    const Status written = write_message_file(name, content);
    EXPECT_FALSE(written.ok());
    EXPECT_FALSE(written.message().empty());
    EXPECT_EQ(written.message().find('\n'), std::string::npos) << written.message();
    // Same files with the same bytes: the previous file untouched and no
    // temporary file left anywhere.
    EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(RealFaults, StoreWriteFault, testing::ValuesIn(kWriteFaults),
                         [](const testing::TestParamInfo<WriteFault>& row) { return row.param.label; });

}  // namespace
