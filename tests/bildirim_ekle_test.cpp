// SPDX-License-Identifier: GPL-3.0-or-later
// bildirim-ekle as a user runs it: the real binary on real files, a table of
// command lines with what each must print and leave in the store; and adding
// messages while a real daemon cycles on the same directory.
#include "bildirim.h"
#include "child_process.h"
#include "local_network.h"
#include "message_add.h"
#include "private_network.h"
// Before small_tmpfs.h: <sys/mount.h> defines BLOCK_SIZE as a macro.
#include "crypto/sha2.h"
#include "small_tmpfs.h"
#include "store_space.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

// The help test expects this at the very start of standard output. The table's status 2 cases look
// for it anywhere in stderr, because there the specific error comes first.
const std::string kUsage = "usage: bildirim-ekle [-C DIR] [FILE...]\n";

// A run that could not be started, was killed after the time limit or died of a signal keeps -1,
// which matches no status a test expects. `out` stays empty when standard output was redirected,
// since the capture file is then never made.
struct Outcome {
    int status = -1;  // exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// stdin_path and stdout_path are opened by the test process, not by the command, so a relative one
// would not be taken from `cwd`.
struct RunOptions {
    std::string cwd;
    std::string stdin_path = "/dev/null";
    std::string stdout_path;  // empty: captured
    // With a regular file the command can name the exact size in its error (65531 bytes); from a
    // pipe it can only say that there was more than the limit. The table holds both wordings.
    bool stdin_piped = false; // stdin_path's bytes through a pipe rather than the file itself
    // A file created with mode 0644 under 077 ends up as 0600. store_contents() insists on 0644,
    // so the tests pass only if the command gives its files their mode regardless of the umask.
    mode_t umask = 077;       // stricter than any a user runs with
};

// Runs bildirim-ekle with `args`, bounded in time; stdout and stderr go to
// files in `scratch`.
Outcome run_ekle(const std::vector<std::string>& args, const RunOptions& options, const std::string& scratch)
{
    // Shared by all runs of the process, so a second run in the same scratch directory does not
    // overwrite the first one's captures. The number is raised only once both paths are built, so
    // out.N and err.N belong to the same run.
    static int serial = 0;
    const std::string out_path = scratch + "/out." + std::to_string(serial);
    const std::string err_path = scratch + "/err." + std::to_string(serial++);
    Outcome run;
    const std::string stdout_path = options.stdout_path.empty() ? out_path : options.stdout_path;
    // Close-on-exec keeps these descriptors out of the children, apart from the copies each is
    // given as its standard streams.
    const int file = ::open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pipe_ends[2] = {-1, -1};
    pid_t feeder = -1;
    // Close-on-exec matters most for the pipe: a stray copy of its write end inside the command
    // would keep the command from ever reading end of input. If pipe2 fails, both ends stay -1 and
    // no feeder starts.
    if (options.stdin_piped && file >= 0 && ::pipe2(pipe_ends, O_CLOEXEC) == 0) {
        // A writer of its own feeds the pipe; it dies of SIGPIPE should the
        // command stop reading.
        ChildSetup cat;
        cat.argv = {"/usr/bin/cat"};
        cat.in = file;
        cat.out = pipe_ends[1];
        feeder = start_child(cat);
    }
    // A piped run without a feeder gets -1 here, so the command is not started and the test fails,
    // instead of the command running on the wrong input.
    const int in = options.stdin_piped ? (feeder > 0 ? pipe_ends[0] : -1) : file;
    pid_t pid = -1;
    if (in >= 0 && out >= 0 && err >= 0) {
        ChildSetup ekle;
        ekle.argv = {BILDIRIM_EKLE_PATH};
        ekle.argv.insert(ekle.argv.end(), args.begin(), args.end());
        ekle.workdir = options.cwd;
        ekle.in = in;
        ekle.out = out;
        ekle.err = err;
        ekle.umask = options.umask;
        pid = start_child(ekle);
    }
    // The parent's copies must go before it waits. While it held the write end, the command would
    // never see end of input; while it held the read end, a feeder whose reader has gone would
    // block on a full pipe instead of getting SIGPIPE.
    for (const int fd : {file, out, err, pipe_ends[0], pipe_ends[1]})
        if (fd >= 0)
            ::close(fd);
    // A feeder may be running although the command is not, so it is ended here before the early
    // return.
    if (pid < 0) {
        ADD_FAILURE() << "cannot start bildirim-ekle with " << options.stdin_path << " as standard input";
        if (feeder > 0)
            kill_child(feeder);
        return run;
    }
    // The command is waited for before its feeder, because the feeder may be blocked on the pipe
    // until the command reads on or exits.
    const std::optional<int> status = wait_child(pid, 30s);
    if (!status) {
        kill_child(pid);
        ADD_FAILURE() << "bildirim-ekle did not end within 30 s";
    } else if (WIFEXITED(*status)) {
        // Reached only for a normal exit. Death by a signal leaves -1 and records no failure here;
        // the caller's check of the status reports it.
        run.status = WEXITSTATUS(*status);
    }
    // Its reader gone, the writer has ended or ends of SIGPIPE.
    if (feeder > 0 && !wait_child(feeder, 10s))
        kill_child(feeder);
    // The capture file is missing when stdout_path sent the output elsewhere. The one for stderr
    // must exist, since the command is not started unless it was opened.
    run.out = file_exists(out_path) ? read_file(out_path) : "";
    run.err = read_file(err_path);
    return run;
}

// Builds the expected standard output: {"a", "b"} gives "a\nb\n". An empty list gives "", which is
// how the refused cases demand that nothing be printed.
std::string lines(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += name + "\n";
    return text;
}

// Every file of a store: name -> content; and each must be readable by all.
std::map<std::string, std::string> store_contents(const std::string& store)
{
    std::map<std::string, std::string> contents;
    for (const auto& name : list_dir(store)) {
        const std::string path = store + "/" + name;
        struct stat info {};
        // EXPECT rather than ASSERT, because googletest's fatal assertions return without a value
        // and so cannot stand in a function that returns one.
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits. The comparison is exact, so a file that is too open
        // fails just as one that is too closed.
        EXPECT_EQ(info.st_mode & 0777, 0644u) << path;
        contents[name] = read_file(path);
    }
    return contents;
}

// The inputs every case can name, relative to the directory it starts in.
const std::map<std::string, std::string>& inputs()
{
    // "binary" needs its explicit length: built from the bare literal, the string would stop at
    // the first NUL, after 4 bytes. The 20 bytes include the NUL at the end. "largest" and
    // "too-large" stand on either side of the limit, at 65530 and 65531 bytes.
    static const std::map<std::string, std::string> all = {
        {"hello", "hello\n"},
        {"binary", std::string("zero\0bytes,\r\nlines\n\0", 20)},
        {"empty", ""},
        {"largest", std::string(bildirim::kMaxMessageSize, '\xa5')},
        {"too-large", std::string(bildirim::kMaxMessageSize + 1, 'z')},
    };
    return all;
}

// One row of the table. `added` holds keys of inputs(), from which the test derives both the names
// to be printed and the files the store must hold, so a row that expects a refusal leaves it
// empty.
struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* stdin_input;  // a name of inputs(), or nullptr
    int status;
    std::vector<std::string> added;  // inputs whose names are printed, in order
    // Compared in full, except with status 2, where it is only the beginning because the usage
    // follows.
    const char* err;                 // what stderr must hold ("" when it must be empty)
    // Taken relative to the temporary directory of the case, as the paths in `args` are in turn
    // relative to this.
    const char* cwd = ".";
    bool piped = false;  // standard input a pipe rather than a file
};

// googletest finds this by argument-dependent lookup and prints the description when a case fails,
// instead of the raw bytes of the struct. It must therefore stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

// Status 1 means that the messages could not be added, status 2 that the command line was wrong.
// The paths rest on what the test sets up: "work" has a store, "no-store" has none, "file-store"
// has a plain file in its place, and "nowhere" and "missing" are not made at all. Rows that mix
// good and bad inputs check that one bad input keeps the good ones out too.
const Case kCases[] = {
    {"one file", {"-C", "work", "hello"}, nullptr, 0, {"hello"}, ""},
    {"several files in the order given", {"-C", "work", "binary", "empty", "hello"}, nullptr, 0,
     {"binary", "empty", "hello"}, ""},
    {"standard input when no FILE is given", {"-C", "work"}, "binary", 0, {"binary"}, ""},
    {"- for standard input among files", {"-C", "work", "hello", "-"}, "largest", 0, {"hello", "largest"}, ""},
    {"the largest message a DHT value carries", {"-Cwork", "largest"}, nullptr, 0, {"largest"}, ""},
    {"the current directory's store by default; FILEs from there", {"../hello"}, nullptr, 0, {"hello"}, "",
     "work"},
    {"FILEs relative to where it started, not to -C", {"hello", "-C", "work", "./binary"}, nullptr, 0,
     {"hello", "binary"}, ""},
    {"a file one byte too large", {"-C", "work", "hello", "too-large"}, nullptr, 1, {},
     "bildirim-ekle: too-large: 65531 bytes, more than the 65530 bytes a DHT value carries\nbildirim-ekle: nothing added\n"},
    {"standard input one byte too large", {"-C", "work"}, "too-large", 1, {},
     "bildirim-ekle: standard input: 65531 bytes, more than the 65530 bytes a DHT value carries\n"
     "bildirim-ekle: nothing added\n"},
    {"a pipe one byte too large", {"-C", "work"}, "too-large", 1, {},
     "bildirim-ekle: standard input: more than the 65530 bytes a DHT value carries\nbildirim-ekle: nothing added\n",
     ".", true},
    {"a pipe of the largest message", {"-C", "work", "-"}, "largest", 0, {"largest"}, "", ".", true},
    {"a missing file among good ones", {"-C", "work", "hello", "missing", "binary"}, nullptr, 1, {},
     "bildirim-ekle: missing: cannot open: No such file or directory\nbildirim-ekle: nothing added\n"},
    {"a directory as FILE", {"-C", "work", "work"}, nullptr, 1, {}, "bildirim-ekle: work: cannot read: Is a directory\nbildirim-ekle: nothing added\n"},
    {"a directory without a store", {"-C", "no-store", "hello"}, nullptr, 1, {},
     "bildirim-ekle: no-store/mesajlar: no message store here: No such file or directory; nothing added\n"},
    {"a file where the store should be", {"-C", "file-store", "hello"}, nullptr, 1, {},
     "bildirim-ekle: file-store/mesajlar: no message store here: not a directory; nothing added\n"},
    {"-C a directory that does not exist", {"-C", "nowhere", "hello"}, nullptr, 1, {},
     "bildirim-ekle: cannot change to nowhere: No such file or directory; nothing added\n"},
    {"no store in the current directory", {"hello"}, nullptr, 1, {},
     "bildirim-ekle: mesajlar: no message store here: No such file or directory; nothing added\n"},
    {"an unknown option", {"-x", "-C", "work", "hello"}, nullptr, 2, {}, "bildirim-ekle: unknown option -x\n"},
    {"an unknown long option", {"--force", "-C", "work", "hello"}, nullptr, 2, {},
     "bildirim-ekle: unknown option --force\n"},
    {"-C without a directory", {"hello", "-C"}, nullptr, 2, {}, "bildirim-ekle: -C needs a directory\n"},
    {"-C twice", {"-C", "work", "-C", "work", "hello"}, nullptr, 2, {}, "bildirim-ekle: -C given more than once\n"},
    {"standard input twice", {"-C", "work", "-", "-"}, "hello", 2, {},
     "bildirim-ekle: standard input (-) given more than once\n"},
};

// Holds no state: the test body makes a new directory for each row, so rows cannot affect one
// another and may run in any order.
class BildirimEkleCommand : public testing::TestWithParam<Case> {};

// Sets up the same tree for each row, runs the command once, and compares status, both outputs and
// the whole store with what the row says. The store is compared after refusals as well, when it
// must still be empty.
TEST_P(BildirimEkleCommand, PrintsTheNamesAndStoresExactlyThoseMessages)
{
    const Case& c = GetParam();
    TempDir dir;
    for (const auto& [name, content] : inputs())
        write_file(dir / name, content);
    // The order matters: "work" has to exist before "work/mesajlar" can be made in it.
    for (const char* made : {"work", "work/mesajlar", "no-store", "file-store"})
        ASSERT_EQ(::mkdir((dir / made).c_str(), 0755), 0) << made;
    write_file(dir / "file-store/mesajlar", "not a store");
    // The captures get a directory of their own, because "work/mesajlar" and "no-store" are later
    // listed and must hold nothing unexpected.
    ASSERT_EQ(::mkdir((dir / "scratch").c_str(), 0755), 0);

    RunOptions options;
    options.cwd = dir / c.cwd;
    // Without an input the default /dev/null stays, so a command that wrongly read standard input
    // would find it empty instead of waiting for a terminal.
    if (c.stdin_input)
        options.stdin_path = dir / c.stdin_input;
    options.stdin_piped = c.piped;
    const Outcome run = run_ekle(c.args, options, dir / "scratch");

    std::vector<std::string> names;
    std::map<std::string, std::string> expected_store;
    // The list keeps the order of the inputs, which the printed names must follow; the map holds
    // one file for each distinct content.
    for (const auto& input : c.added) {
        const std::string& content = inputs().at(input);
        names.push_back(sha256(content));
        expected_store[sha256(content)] = content;
    }
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, lines(names));
    const std::string err = run.err;
    // Only the start is compared, and the usage is looked for separately, so the help text can
    // grow without changing each row.
    if (c.status == 2) {
        EXPECT_EQ(err.substr(0, std::string(c.err).size()), c.err);
        EXPECT_NE(err.find(kUsage), std::string::npos) << err;
    } else {
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(store_contents(dir / "work/mesajlar"), expected_store);
    // Nothing was made where no store was: no directory grew one.
    EXPECT_EQ(list_dir(dir / "no-store"), std::vector<std::string> {});
    // Guards against a command that creates the directory given to -C when it is missing.
    EXPECT_FALSE(file_exists(dir / "nowhere"));
    EXPECT_EQ(read_file(dir / "file-store/mesajlar"), "not a store");
}

// Test names may hold only letters, digits and underscores and must be unique: "-C twice" becomes
// "_C_twice". Two descriptions that differ only in punctuation would therefore clash. The cast is
// needed because isalnum() is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Table, BildirimEkleCommand, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                             std::string name;
                             for (const char* p = param.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The same temporary directory is both the command's working directory and the parent of the
// store, so tests can name inputs as plain relative files and need no -C. Changes to options_ last
// for the later runs of the same test.
class BildirimEkle : public testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs without its store.
    void SetUp() override
    {
        ASSERT_EQ(::mkdir((dir_ / "mesajlar").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ / "scratch").c_str(), 0755), 0);
        options_.cwd = dir_.path();
    }
    Outcome ekle(const std::vector<std::string>& args) { return run_ekle(args, options_, dir_ / "scratch"); }
    std::string store() const { return dir_ / "mesajlar"; }

    TempDir dir_;
    RunOptions options_;
};

// Checks the names against the system's own sha256sum, since the other tests compute their
// expected names with the sha256() helper. The contents cover the empty message, NUL and non-text
// bytes, and the largest size.
TEST_F(BildirimEkle, NamesAreWhatSha256sumPrints)
{
    const std::vector<std::string> contents = {"", "hello\n", std::string("\0\n\r\xff", 4),
                                               std::string(65530, 'q')};
    std::vector<std::string> args;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // An absolute path, because the shell started below runs in the test's own working
        // directory, not in dir_.
        args.push_back(dir_ / ("in" + std::to_string(i)));
        write_file(args.back(), contents[i]);
    }
    const Outcome run = ekle(args);
    ASSERT_EQ(run.status, 0) << run.err;

    std::string reference;
    for (const auto& path : args) {
        // Reading through a redirection keeps the path out of the output, and the quotes let the
        // path hold spaces.
        FILE* pipe = ::popen(("sha256sum < '" + path + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        // The line is 64 hex digits, two spaces, "-" and a newline, 68 characters in all, so it
        // fits in one read.
        char line[128] = {};
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
        ::pclose(pipe);
        reference += std::string(line).substr(0, 64) + "\n";
    }
    EXPECT_EQ(run.out, reference);
}

// Adds the same content again, given twice in one command. Each FILE gets its line of output, so
// the name is printed twice although the store keeps one file.
TEST_F(BildirimEkle, AnIdenticalMessageIsLeftAsItWas)
{
    write_file(dir_ / "in", "already here\n");
    ASSERT_EQ(ekle({"in"}).status, 0);
    const std::string path = store() + "/" + sha256("already here\n");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    const Outcome again = ekle({"in", "in"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, lines({sha256("already here\n"), sha256("already here\n")}));
    EXPECT_EQ(again.err, "");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A rewrite through a temporary file moved into place would bring a new inode even with
    // identical bytes, which a comparison of contents could not show.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
    EXPECT_EQ(list_dir(store()), std::vector<std::string> {sha256("already here\n")});
}

// Tries three wrong files under the right name in turn: other bytes, the message cut to its first
// 5 bytes, and the full message with mode 0600. Finding a file of that name is thus not enough for
// the command to skip the write.
TEST_F(BildirimEkle, WhateverElseStandsUnderTheNameIsReplaced)
{
    const std::string content = "the real content\n";
    const std::string name = sha256(content);
    write_file(dir_ / "in", content);
    // Wrong bytes, and the right bytes unreadable to the service's user.
    for (const auto& [bytes, mode] : std::vector<std::pair<std::string, mode_t>> {
             {"forged\n", 0644}, {content.substr(0, 5), 0644}, {content, 0600}}) {
        // From the second round on this overwrites the good file the previous round left, so each
        // round starts from a damaged one.
        write_file(store() + "/" + name, bytes);
        // chmod is not subject to the umask, so the mode is exactly the row's.
        ASSERT_EQ(::chmod((store() + "/" + name).c_str(), mode), 0);
        const Outcome run = ekle({"in"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, name + "\n");
        EXPECT_EQ(store_contents(store()), (std::map<std::string, std::string> {{name, content}}));
    }
}

TEST_F(BildirimEkle, AFullFileSystemLeavesNoPartOfAMessage)
{
    // 8 blocks, nr_inodes=16: the reserve is 1 block and 1 inode.
    SmallTmpfs fs(store(), "size=32k,nr_inodes=16");
    BILDIRIM_REQUIRE_MOUNTED(fs);
    const std::string small = "fits\n";
    const std::string large(bildirim::kMaxMessageSize, 'L');  // more than the tmpfs holds
    write_file(dir_ / "small", small);
    write_file(dir_ / "large", large);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(store().c_str(), &info), 0);
    // The expected error names 32.0 KiB free, which holds only if the new file system starts with
    // all 8 blocks of 4 KiB available.
    ASSERT_EQ(info.f_bavail, 8u);
    // Read rather than written down, because the root directory of the tmpfs takes an inode of its
    // own.
    const std::string free_inodes = std::to_string(info.f_favail);

    // In the second order the small message comes first and would fit alone. A command that stored
    // inputs as it went would leave it behind, so this order shows that the whole sum is judged
    // before the first write.
    for (const std::vector<std::string>& order :
         {std::vector<std::string> {"large", "small"}, std::vector<std::string> {"small", "large"}}) {
        const Outcome refused = ekle(order);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        // 65530 + 5 = 65535 bytes, which rounds to 64.0 KiB. The large message alone needs 16
        // blocks where there are 8.
        EXPECT_EQ(refused.err, "bildirim-ekle: mesajlar: 2 messages (64.0 KiB) would cross the reserve: the store's "
                               "file system has 32.0 KiB and " +
                                   free_inodes +
                                   " inodes free, the reserve is 4.0 KiB and 1 inode; nothing added\n");
        EXPECT_EQ(list_dir(store()), std::vector<std::string> {});
    }
}

// The store's file system keeps its reserve: a command whose new messages
// would leave less free adds none of them, whichever part of the reserve
// (blocks or inodes) they would cross; what fits is added.
TEST_F(BildirimEkle, AddingThatWouldCrossTheReserveAddsNothing)
{
    // 256 blocks and 64 inodes: at the users' 5 %, a reserve of 13 blocks
    // and 4 inodes.
    SmallTmpfs fs(store(), "size=1m,nr_inodes=64");
    BILDIRIM_REQUIRE_MOUNTED(fs);
    // Adding 99 before the division rounds up: at 5 percent, (256 * 5 + 99) / 100 = 13 blocks,
    // where plain division would give 12.
    const unsigned long long reserve_blocks = (256ull * BILDIRIM_STORE_RESERVE_PERCENT + 99) / 100;
    struct statvfs info {};
    ASSERT_EQ(::statvfs(store().c_str(), &info), 0);
    // The steps below count single blocks and inodes, so a file system of another shape must stop
    // the test here.
    ASSERT_EQ(info.f_blocks, 256u);
    ASSERT_EQ(info.f_files, 64u);
    const unsigned long long reserve_inodes = (64ull * BILDIRIM_STORE_RESERVE_PERCENT + 99) / 100;
    // Hidden files leave 20 blocks and 3 inodes above the reserve.
    write_file(store() + "/.filler", std::string((info.f_bavail - reserve_blocks - 20) * 4096, 'f'));
    ASSERT_EQ(::statvfs(store().c_str(), &info), 0);
    // The filler above has already taken an inode, hence the count is read afresh and not
    // computed. Empty files use inodes but no data blocks, so the 20 blocks stay as they are. The
    // bound of 64 ends the loop should the free count never fall.
    for (unsigned long long i = 0; info.f_favail > reserve_inodes + 3 && i < 64; ++i) {
        write_file(store() + "/.empty." + std::to_string(i), "");
        ASSERT_EQ(::statvfs(store().c_str(), &info), 0);
    }
    ASSERT_EQ(info.f_bavail, reserve_blocks + 20);
    ASSERT_EQ(info.f_favail, reserve_inodes + 3);

    const std::string a(40 * 1024, 'a');  // 10 blocks, and one more for its file
    const std::string b(40 * 1024, 'b');
    const std::string tiny1 = "1", tiny2 = "2", tiny3 = "3";
    for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>> {
             {"a", a}, {"b", b}, {"tiny1", tiny1}, {"tiny2", tiny2}, {"tiny3", tiny3}})
        write_file(dir_ / file, content);
    // Gives the free space as the command's error should word it, so it has to be called at the
    // moment the error describes.
    const auto free_text = [&] {
        struct statvfs now {};
        EXPECT_EQ(::statvfs(store().c_str(), &now), 0);
        return bildirim::size_text(now.f_bavail * 4096) + " and " + std::to_string(now.f_favail) +
               " inodes free, the reserve is " + bildirim::size_text(reserve_blocks * 4096) + " and " +
               std::to_string(reserve_inodes) + " inodes";
    };

    struct Step {
        std::vector<std::string> args;
        std::vector<std::string> added;  // contents whose names are printed
        std::string refusal;             // the start of the error; empty when all are added
    };
    // The steps share one store and must run in this order. Adding `a` takes 11 of the 20 blocks
    // and 1 of the 3 inodes, leaving 9 and 2. Three tiny messages would need 6 blocks, which fit,
    // but 3 inodes, which do not; two of them then use up the inodes exactly, with `a` costing
    // nothing because it is stored already.
    const std::vector<Step> steps = {
        // 22 blocks: two more than there is room for.
        {{"a", "b"}, {}, "2 messages (80.0 KiB) would cross the reserve"},
        {{"a"}, {a}, ""},
        // 9 blocks are left: a second one no longer fits; the first one,
        // stored already, costs nothing.
        {{"a", "b"}, {}, "1 message (40.0 KiB) would cross the reserve"},
        // 2 inodes are left.
        {{"tiny1", "tiny2", "tiny3", "a"}, {}, "3 messages (3 B) would cross the reserve"},
        {{"tiny1", "a", "tiny2"}, {tiny1, a, tiny2}, ""},
    };
    std::map<std::string, std::string> expected_store;
    for (const Step& step : steps) {
        // Taken before the run, because a successful one changes the figures.
        const std::string before = free_text();
        const Outcome run = ekle(step.args);
        std::vector<std::string> names;
        for (const std::string& content : step.added) {
            names.push_back(sha256(content));
            // Carried over from step to step, so each comparison also shows that a refusal left
            // the earlier messages alone.
            expected_store[sha256(content)] = content;
        }
        EXPECT_EQ(run.status, step.refusal.empty() ? 0 : 1) << run.err;
        EXPECT_EQ(run.out, lines(names));
        EXPECT_EQ(run.err, step.refusal.empty()
                               ? std::string()
                               : "bildirim-ekle: mesajlar: " + step.refusal + ": the store's file system has " +
                                     before + "; nothing added\n");
        std::map<std::string, std::string> stored;
        // Leaves out the filler files, whose names start with a dot. They have still been through
        // the mode check of store_contents().
        for (const auto& [name, content] : store_contents(store()))
            if (name[0] != '.')
                stored[name] = content;
        EXPECT_EQ(stored, expected_store) << step.args.size() << " inputs";
    }
}

// A write that fails part way (here a directory stands under the second
// name) stops the command; the messages added before it are named.
TEST_F(BildirimEkle, AWriteThatFailsPartWayNamesWhatWasAdded)
{
    write_file(dir_ / "first", "first\n");
    write_file(dir_ / "second", "second\n");
    // A file cannot be renamed over a directory, even by root, so this fails for any user, where
    // taking away permissions would not. It stands under the second input's name so that the first
    // is already stored by then.
    ASSERT_EQ(::mkdir((store() + "/" + sha256("second\n")).c_str(), 0755), 0);
    const Outcome run = ekle({"first", "second"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, sha256("first\n") + "\n");
    EXPECT_EQ(run.err, "bildirim-ekle: second: mesajlar: cannot move the message into place: Is a directory; "
                       "only the first 1 of 2 messages were added (named above)\n");
    std::vector<std::string> both = {sha256("first\n"), sha256("second\n")};
    // The order of the hashes has nothing to do with the order the messages were added in, and the
    // comparison of the two lists depends on order.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(list_dir(store()), both);
    EXPECT_EQ(read_file(store() + "/" + sha256("first\n")), "first\n");
}

TEST_F(BildirimEkle, NamesThatCannotBePrintedAreAnError)
{
    write_file(dir_ / "in", "message\n");
    // Writes to /dev/full fail with ENOSPC, which gives a failing standard output without filling
    // a disk.
    options_.stdout_path = "/dev/full";
    const Outcome run = ekle({"in"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "bildirim-ekle: cannot write the names to standard output: No space left on device; "
              "the messages were added\n");
    // The messages are in the store although the status is 1, so here that status does not mean
    // that nothing was added; the error text tells the two apart.
    EXPECT_EQ(store_contents(store()),
              (std::map<std::string, std::string> {{sha256("message\n"), "message\n"}}));
}

// Asking for help is a success and goes to standard output, whereas the usage after a wrong
// command line goes to stderr with status 2.
TEST_F(BildirimEkle, HelpGoesToStandardOutput)
{
    const Outcome run = ekle({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.substr(0, kUsage.size()), kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(list_dir(store()), std::vector<std::string> {});
}

// No lock is needed: the write is atomic and the daemon reads the store
// afresh every cycle, so every message added while it runs is kept whole and
// published, whenever in its cycle it lands.
TEST(BildirimEkleWithDaemon, MessagesAddedWhileTheDaemonRunsAreAllKeptAndPublished)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network;
    const std::size_t index = network.add_daemon();
    // One cycle passes before anything is added, so the messages reach a daemon that is already
    // running and not one that finds them at its start.
    ASSERT_TRUE(network.wait_for_cycles(index, 1, 60s)) << network.output_of(index);

    TempDir inputs_dir;
    ASSERT_EQ(::mkdir((inputs_dir / "scratch").c_str(), 0755), 0);
    const auto messages = random_messages(120, 1, bildirim::kMaxMessageSize, 1213);
    const std::size_t batches = 6;
    // 120 / 6 = 20. The number of messages must stay a multiple of the batches: the division drops
    // a remainder, and those messages would never be added yet still be expected below.
    const std::size_t per_batch = messages.size() / batches;
    RunOptions options;
    // The inputs are named relative to this directory, while -C points at the daemon's, so the run
    // also relies on FILEs not being taken relative to -C.
    options.cwd = inputs_dir.path();
    for (std::size_t batch = 0; batch < batches; ++batch) {
        std::vector<std::string> args = {"-C", network.workdir(index)};
        std::vector<std::string> expected;
        for (std::size_t i = batch * per_batch; i < (batch + 1) * per_batch; ++i) {
            args.push_back("m" + std::to_string(i));
            write_file(inputs_dir / args.back(), messages[i].content);
            expected.push_back(messages[i].name);
        }
        const Outcome run = run_ekle(args, options, inputs_dir / "scratch");
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.out, lines(expected));
        // Some batches land in the pause, others while a cycle lists,
        // verifies and publishes the store.
        if (batch % 2 == 1) {
            ASSERT_TRUE(network.wait_for_cycles(index, 1, 60s)) << network.output_of(index);
        }
    }

    const auto names = names_of(messages);
    // A name is struck off once it has been seen, so the names need not all be listed in the same
    // read of the channel.
    std::vector<std::string> unannounced = names;
    // Looked at only between rounds. A round waits for a cycle and then reads the channel, so the
    // loop can run past the 120 s by the length of one round.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!unannounced.empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(network.wait_for_cycles(index, 1, 60s)) << network.output_of(index);
        auto channel = network.peer().get(bildirim::BILDIRIM_ANAHTAR, 20s);
        // binary_search below needs a sorted range, and a read of the channel promises no order.
        std::sort(channel.begin(), channel.end());
        unannounced.erase(std::remove_if(unannounced.begin(), unannounced.end(),
                                         [&](const std::string& name) {
                                             return std::binary_search(channel.begin(), channel.end(), name);
                                         }),
                          unannounced.end());
    }
    EXPECT_EQ(unannounced, std::vector<std::string> {}) << "never announced";
    for (const auto& message : messages) {
        const auto values = network.peer().get(message.name, 20s);
        // Searches all the values returned, since a DHT key can hold several and the order in
        // which they come is not fixed.
        EXPECT_NE(std::find(values.begin(), values.end(), message.content), values.end()) << message.name;
    }

    const std::string store = network.store(index);
    std::vector<std::string> sorted_names = names;
    std::sort(sorted_names.begin(), sorted_names.end());
    EXPECT_EQ(stored_names(store), sorted_names);
    EXPECT_EQ(mismatched_files(store), std::vector<std::string> {});
    EXPECT_EQ(temp_files(store), std::vector<std::string> {});
    // The checks above see only the final files. The daemon's own output covers the time in
    // between, when a cycle might have read a file that was still being written.
    const std::string output = network.output_of(index);
    EXPECT_EQ(output.find("içerik uyumsuz"), std::string::npos) << "the daemon saw a message half-written";
    EXPECT_TRUE(network.daemon_alive(index));
    EXPECT_EQ(network.daemon(index).errors().find("hata:"), std::string::npos) << network.daemon(index).errors();
}

}  // namespace
