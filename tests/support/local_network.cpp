// SPDX-License-Identifier: GPL-3.0-or-later
#include "local_network.h"

#include "bildirim.h"
#include "child_process.h"
#include "private_network.h"
#include "crypto/sha2.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bildirim_test {

namespace {

// Throws where write_contents() returns false, so callers need no check of their own.
// python_peer_put() turns the exception into -1; fill_store() and plant() let it through.
void spill(const std::string& path, const std::string& content)
{
    if (!write_contents(path, content))
        throw std::runtime_error("cannot write " + path);
}

// Length-prefixed records, read by the forked network and the python peer.
std::string encode_items(const std::vector<std::pair<std::string, std::string>>& items)
{
    std::string out;
    // Four bytes, lowest first, whatever the machine's byte order, as the Python script expects. A
    // key of 2 bytes with a value of 300 gives 02 00 00 00, 2C 01 00 00, then the key and the
    // value.
    auto put32 = [&out](std::size_t n) {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<char>((n >> shift) & 0xff));
    };
    for (const auto& [key, bytes] : items) {
        put32(key.size());
        put32(bytes.size());
        out += key;
        out += bytes;
    }
    return out;
}

// The reverse of encode_items(). Input that ends inside a record yields the complete records
// before it, with no error.
std::vector<std::pair<std::string, std::string>> decode_items(const std::string& in)
{
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t at = 0;
    // Moves the position on by four and does not check the end itself; the loop condition
    // guarantees the eight bytes that two calls read.
    auto get32 = [&in, &at]() {
        std::size_t n = 0;
        // Each byte goes through unsigned char because a plain char may be signed: 0xC8 would
        // widen to a negative number and set all the higher bits of the size.
        for (int shift = 0; shift < 32; shift += 8)
            n |= static_cast<std::size_t>(static_cast<unsigned char>(in[at++])) << shift;
        return n;
    };
    while (at + 8 <= in.size()) {
        const std::size_t key_size = get32();
        const std::size_t bytes_size = get32();
        // The sizes come from the data, so they are checked against what is left before anything
        // is cut out.
        if (at + key_size + bytes_size > in.size())
            break;
        items.emplace_back(in.substr(at, key_size), in.substr(at + key_size, bytes_size));
        at += key_size + bytes_size;
    }
    return items;
}

// Runs argv with standard output to `out_path`; the wait status, or -1.
int run_program(const std::vector<std::string>& argv, const std::string& out_path)
{
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return -1;
    ChildSetup setup;
    setup.argv = argv;
    setup.out = out;
    const pid_t pid = start_child(setup);
    ::close(out);
    if (pid < 0)
        return -1;
    // The programs run under timeout(1), which bounds them; this bound is
    // the last resort.
    const std::optional<int> status = wait_child(pid, std::chrono::minutes(10));
    // No status within the bound means the child is still running, so it is killed rather than
    // left behind. The -1 returned then is why callers test for status >= 0 before they use the
    // WIF macros.
    if (!status)
        kill_child(pid);
    return status.value_or(-1);
}

// Reads the records written by encode_items() from the file in its first argument and joins the
// port in its second. It puts the values one after another and prints how many puts succeeded,
// which is the only output python_peer_put() parses. The record layout must stay the same here, in
// encode_items() and in decode_items().
const char* const kPythonPeer = R"(
import sys, threading, opendht
path, port = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
items, at = [], 0
while at + 8 <= len(data):
    k = int.from_bytes(data[at:at + 4], 'little'); v = int.from_bytes(data[at + 4:at + 8], 'little'); at += 8
    items.append((data[at:at + k].decode('utf-8'), data[at + k:at + k + v])); at += k + v
r = opendht.DhtRunner()
r.run(port=0, ipv4='127.0.0.1')
r.bootstrap('127.0.0.1', port)
ok = 0
for key, value in items:
    if r.put(opendht.InfoHash.get(key), opendht.Value(value)):
        ok += 1
print(ok, flush=True)
r.join()
)";

}  // namespace

void fill_store(const std::string& store, const std::vector<Message>& messages)
{
    // The error is dropped on purpose of the writes below: if the directory is missing, the first
    // spill() throws. With no messages, only the directory is made.
    std::error_code error;
    std::filesystem::create_directories(store, error);
    for (const Message& message : messages)
        spill(store + "/" + message.name, message.content);
}

std::vector<std::string> stored_names(const std::string& store)
{
    std::vector<std::string> names;
    for (const std::string& name : list_dir(store)) {
        // Names with a leading dot are not messages. This also leaves out the files that
        // temp_files() lists, so the two results never overlap.
        if (name[0] != '.')
            names.push_back(name);
    }
    return names;
}

std::vector<std::string> temp_files(const std::string& store)
{
    std::vector<std::string> names;
    for (const std::string& name : list_dir(store)) {
        // rfind() with position 0 can match only at the start, so this is a prefix test.
        if (name.rfind(".yaziliyor.", 0) == 0)
            names.push_back(name);
    }
    return names;
}

// A stored file is right when its name is the SHA-256 of its content; everything else visible in
// the store is returned.
std::vector<std::string> mismatched_files(const std::string& store)
{
    std::vector<std::string> bad;
    for (const std::string& name : stored_names(store)) {
        const std::string path = store + "/" + name;
        struct stat info {};
        // lstat() does not follow links, so a symbolic link counts as wrong even if its target has
        // the right content. The order matters too: only regular files are opened, and reading a
        // FIFO could block.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || sha256(contents_of(path)) != name)
            bad.push_back(name);
    }
    return bad;
}

// Compares names only; whether the contents are right is for mismatched_files() to tell. A name
// given twice in wanted is reported twice when it is missing.
std::vector<std::string> missing_names(const std::string& store, const std::vector<std::string>& wanted)
{
    const std::vector<std::string> present = stored_names(store);
    const std::set<std::string> have(present.begin(), present.end());
    std::vector<std::string> missing;
    for (const std::string& name : wanted) {
        if (have.count(name) == 0)
            missing.push_back(name);
    }
    return missing;
}

// Counts a phrase in the daemon's output, so it has to match the daemon's wording exactly.
std::size_t cycles_in(const std::string& output)
{
    return count_occurrences(output, "aranan hash:");
}

std::size_t pauses_in(const std::string& output)
{
    // The newline is part of the pattern, so a line that is only half written is not counted yet.
    // wait_for_cycles() builds on this count.
    return count_occurrences(output, " sn uyuyor....................\n");
}

std::vector<std::string> find_named(const std::string& dir, const std::string& name)
{
    std::vector<std::string> found;
    // With an error code the iterator does not throw: a directory that cannot be opened gives the
    // end iterator and so an empty result.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (it->path().filename() == name)
            found.push_back(std::filesystem::relative(it->path(), dir, error).string());
    }
    return found;
}

bool python_opendht_available()
{
    const int status = run_program({"/usr/bin/timeout", "20", "/usr/bin/python3", "-c", "import opendht"},
                                   "/dev/null");
    // Only a clean exit with 0 counts. timeout(1) exits with 124 when the import takes too long
    // and with 127 when there is no interpreter, so both read as not available.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the number of successful puts, or -1 when the peer could not be run or did not end
// cleanly; 0 means that it ran and stored nothing.
long python_peer_put(std::uint16_t bootstrap_port,
                     const std::vector<std::pair<std::string, std::string>>& items,
                     std::chrono::seconds timeout)
{
    const TempDir dir("bildirim-python-peer");
    long result = -1;
    try {
        spill(dir / "items", encode_items(items));
        // timeout(1) sends TERM at the limit and KILL 5 seconds later, in case the script does not
        // react. A run cut short this way has a non-zero status, so a count it had already printed
        // is not used.
        const int status = run_program({"/usr/bin/timeout", "-k", "5", std::to_string(timeout.count()),
                                        "/usr/bin/python3", "-c", kPythonPeer, dir / "items",
                                        std::to_string(bootstrap_port)},
                                       dir / "out");
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            result = std::strtol(contents_of(dir / "out").c_str(), nullptr, 10);
    } catch (const std::exception&) {
        result = -1;
    }
    return result;
}

// --- LocalNetwork ------------------------------------------------------------

LocalNetwork::LocalNetwork(std::size_t dht_nodes)
    : dht_nodes_(dht_nodes == 0 ? 1 : dht_nodes)
{
    start_dht();
}

// The daemons go first and the network last, so no daemon outlives the nodes it talks to.
LocalNetwork::~LocalNetwork()
{
    daemons_.clear();  // each is killed and reaped by its destructor
    peer_.reset();
    dht_.reset();
}

// Drops the peer along with the nodes but keeps the LocalDht object, which remembers the bootstrap
// port; running daemons are left alone. Publishing needs peer_, so start_dht() must come before
// the next publish or announce.
void LocalNetwork::stop_dht()
{
    peer_.reset();
    if (dht_)
        dht_->stop();
}

void LocalNetwork::start_dht()
{
    // The bootstrap node counts as one of dht_nodes_, so 5 nodes are 1 plus 4 extra. The
    // constructor raises 0 to 1, as the unsigned subtraction would wrap otherwise.
    if (!dht_)
        dht_ = std::make_unique<LocalDht>(dht_nodes_ - 1);
    else
        dht_->start();
    peer_ = dht_->new_peer();
}

std::string LocalNetwork::workdir(std::size_t index) const
{
    return root_ / ("daemon-" + std::to_string(index));
}

std::string LocalNetwork::store(std::size_t index) const
{
    return workdir(index) + "/mesajlar";
}

std::string LocalNetwork::output_of(std::size_t index) const
{
    // DaemonProcess keeps its logs beside the work directory.
    return contents_of(workdir(index) + ".stdout");
}

// Makes the work directory and reserves an index without starting anything, so a test can arrange
// files before start_daemon(). An existing directory is accepted.
std::size_t LocalNetwork::prepare_daemon(const std::vector<Message>& messages)
{
    const std::size_t index = daemons_.size();
    const std::string dir = workdir(index);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + dir);
    if (!messages.empty())
        fill_store(store(index), messages);
    // The slot is added last, so an exception above leaves no index behind. It stays null until
    // start_daemon() fills it, and the other methods treat null as not started.
    daemons_.emplace_back();
    return index;
}

std::size_t LocalNetwork::add_daemon(const std::vector<Message>& messages)
{
    const std::size_t index = prepare_daemon(messages);
    start_daemon(index);
    return index;
}

DaemonProcess& LocalNetwork::start_daemon(std::size_t index)
{
    // The old process must be gone before a new one starts in the same directory. Assignment alone
    // would build the new one first and have both running for a moment. at() also checks the index
    // for the unchecked accesses that follow.
    daemons_.at(index).reset();
    daemons_[index] = std::make_unique<DaemonProcess>(
        daemon_binary_.empty() ? loopback_daemon_path() : daemon_binary_, workdir(index));
    return *daemons_[index];
}

int LocalNetwork::kill_daemon(std::size_t index)
{
    // The slot keeps its object after the kill, so start_daemon() can be called on the same index.
    // A daemon that was never started gives 0.
    return daemons_.at(index) ? daemons_[index]->kill_and_wait(SIGKILL) : 0;
}

bool LocalNetwork::daemon_alive(std::size_t index)
{
    if (!daemons_.at(index) || !daemons_[index]->running())
        return false;
    const DaemonProcess& process = *daemons_[index];
    // Not reaped: a daemon that ended stays a zombie, which kill(0) still
    // finds, so look at its state instead.
    std::ifstream stat("/proc/" + std::to_string(process.pid()) + "/stat");
    std::string line;
    // No stat entry means that the process no longer exists.
    if (!std::getline(stat, line))
        return false;
    // The state letter follows the program name, which stands in parentheses and may hold spaces
    // and parentheses itself, so the last one is searched. In "812 (a) b) S 1" it is at 9 and the
    // state at 11. Z is a zombie and X a dead process.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

bool LocalNetwork::publish(const Message& message)
{
    // The content goes first, and the name is announced only if that put succeeded, so daemons do
    // not learn of a name whose content was never stored.
    return peer_->put(message.name, message.content) && peer_->put(bildirim::BILDIRIM_ANAHTAR, message.name);
}

std::size_t LocalNetwork::publish_all(const std::vector<Message>& messages, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each stage gets at least one second even when the deadline has passed, so the whole call can
    // take somewhat longer than the timeout.
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(1000));
    };
    // A content put that failed (many large values at once on a busy
    // machine) is put again, fewer at a time. A name is announced only once
    // its content is stored, so a content that never arrived shows as a name
    // missing from the count here, not as a daemon waiting for ever for it.
    std::vector<std::size_t> pending(messages.size());
    for (std::size_t i = 0; i < pending.size(); ++i)
        pending[i] = i;
    std::size_t in_flight = 128;
    // At most four rounds, with 128, 32, 8 and 2 puts at once; the later ones hold only what
    // failed before.
    for (int round = 0; round < 4 && !pending.empty(); ++round, in_flight = std::max<std::size_t>(in_flight / 4, 1)) {
        std::vector<std::pair<std::string, std::string>> contents;
        for (const std::size_t i : pending)
            contents.emplace_back(messages[i].name, messages[i].content);
        std::vector<std::size_t> failed;
        peer_->put_many(contents, left(), in_flight, &failed);
        if (!failed.empty())
            std::fprintf(stderr, "publish_all: %zu of %zu content puts failed (%zu at once)\n", failed.size(),
                         contents.size(), in_flight);
        std::vector<std::size_t> still;
        // put_many() reports positions within contents, which match positions in pending, not in
        // messages. If pending is 3, 7, 9 and position 1 failed, message 7 is tried again.
        for (const std::size_t f : failed)
            still.push_back(pending[f]);
        pending = std::move(still);
    }
    // What is still pending after the last round was not confirmed, so its name is left out of the
    // announcement.
    std::vector<bool> stored(messages.size(), true);
    for (const std::size_t i : pending)
        stored[i] = false;
    std::vector<std::pair<std::string, std::string>> names;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (stored[i])
            names.emplace_back(bildirim::BILDIRIM_ANAHTAR, messages[i].name);
    // All the names go under one key as separate values, and this stage is not repeated. The
    // result counts announced names, so it equals messages.size() only if both stages succeeded
    // for every message.
    return peer_->put_many(names, left());
}

bool LocalNetwork::announce(const std::string& name)
{
    // Does not look at whether the content is stored, so a name can be announced ahead of its
    // content or without any.
    return peer_->put(bildirim::BILDIRIM_ANAHTAR, name);
}

bool LocalNetwork::wait_for_stores(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                                   const std::vector<std::size_t>& which,
                                   const std::function<void()>& poll, std::chrono::milliseconds interval)
{
    std::vector<std::size_t> daemons = which;
    // An empty list stands for every daemon that has been started, including one killed since, as
    // its slot is still filled. If there is none, the loop has nothing to check and the answer is
    // true at once.
    if (daemons.empty()) {
        for (std::size_t i = 0; i < daemons_.size(); ++i) {
            if (daemons_[i])
                daemons.push_back(i);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (std::size_t index : daemons) {
            if (!missing_names(store(index), names).empty()) {
                all = false;
                break;
            }
        }
        // Success is tested before the deadline, so a zero timeout still makes one full check.
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Runs on this thread between two checks, so the time it takes comes on top of the
        // interval.
        if (poll)
            poll();
        std::this_thread::sleep_for(interval);
    }
}

bool LocalNetwork::wait_for_cycles(std::size_t index, std::size_t cycles, std::chrono::milliseconds timeout)
{
    DaemonProcess& process = *daemons_.at(index);
    // Counts from what has been printed so far: with 3 pauses in the output and 2 cycles wanted,
    // the target is 5. A cycle already under way counts when its pause appears. The daemon must
    // have been started, as the slot is dereferenced.
    const std::size_t target = pauses_in(process.output()) + cycles;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pauses_in(process.output()) >= target)
            return true;
        // Tested after the count, so a daemon that printed its last pause and then ended still
        // gives true. One that ended too early gives false without waiting for the deadline.
        if (std::chrono::steady_clock::now() >= deadline || !daemon_alive(index))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// --- ForkedNetwork -------------------------------------------------------------

namespace {

bool write_line(int fd, const std::string& line)
{
    std::string text = line + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    // write() may take only part of the text or be interrupted by a signal, so it is repeated
    // until everything is out.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// One line from `fd`, waiting at most until `deadline`.
bool read_line(int fd, std::string& line, std::chrono::steady_clock::time_point deadline)
{
    line.clear();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready {fd, POLLIN, 0};
        // Waits in slices of at most one second, which also keeps the value within poll()'s int.
        // An empty slice leads back to the deadline test.
        const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0)
            continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the pipe; there is no
        // buffer that could keep it for the next call.
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // At the end of the pipe a line without its newline is not accepted. For the child this
        // false is the signal to leave.
        if (got <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

// The child: serves requests until its parent closes the pipe or goes away.
[[noreturn]] void serve_network(std::size_t dht_nodes, int requests, int replies)
{
    int status = 0;
    try {
        LocalDht network(dht_nodes > 0 ? dht_nodes - 1 : 0);
        auto planter = network.new_peer();
        // The parent's constructor waits for this line, so it is sent only when the nodes and the
        // planter are up.
        write_line(replies, "ready");
        // Bounded by the parent: it closes the pipe when done, kills this
        // process by its id if it does not end soon after, and its death
        // ends this one too; the deadline is a last resort.
        std::string line;
        const auto far = std::chrono::steady_clock::now() + std::chrono::hours(2);
        while (read_line(requests, line, far)) {
            // The request carries a path, not the data, so it stays one short line however much is
            // planted. substr(6) skips the word and its space.
            if (line.rfind("plant ", 0) == 0) {
                const auto items = decode_items(contents_of(line.substr(6)));
                const std::size_t ok = planter->put_many(items, std::chrono::minutes(5));
                write_line(replies, "planted " + std::to_string(ok));
            } else {
                write_line(replies, "unknown");
            }
        }
    } catch (...) {
        // Nothing may unwind past this function, because the frames above it are a copy of the
        // parent's. The failure becomes the exit status.
        status = 1;
    }
    // Skip the destructors of what the parent's image holds.
    ::_exit(status);
}

}  // namespace

ForkedNetwork::ForkedNetwork(std::size_t dht_nodes)
{
    int down[2];
    int up[2];
    // Close-on-exec keeps both pipes out of programs started later. A daemon that inherited the
    // writing end of the request pipe would hold it open, and the child would not see its end.
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // fork() copies only the calling thread, so the child builds its own network afterwards; the
    // threads of a runner made before would not exist in it.
    child_ = ::fork();
    if (child_ < 0)
        throw std::runtime_error("fork failed");
    // Each side closes the ends it does not use. If the child kept its copy of the request pipe's
    // writing end, it would wait for requests even after the parent had closed its own.
    if (child_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // Dies with the parent, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::signal(SIGPIPE, SIG_IGN);
        serve_network(dht_nodes, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    std::string reply;
    // Starting the nodes and meeting the planter each wait up to 10 seconds, so 30 leave room for
    // both. On failure nothing is thrown: child_ becomes -1, and each later request returns false.
    if (!read_line(from_child_, reply, std::chrono::steady_clock::now() + std::chrono::seconds(30)) ||
        reply != "ready") {
        kill_child(child_);
        child_ = -1;
    }
}

ForkedNetwork::~ForkedNetwork()
{
    // This must come before the wait, since the closed pipe is what makes the child leave its
    // loop. In the other order the full 10 seconds would pass and the child would be killed.
    if (to_child_ >= 0)
        ::close(to_child_);
    if (child_ > 0) {
        // End of the request pipe asks it to leave; a bounded wait, then force.
        if (!wait_child(child_, std::chrono::seconds(10)))
            kill_child(child_);
    }
    if (from_child_ >= 0)
        ::close(from_child_);
}

// Requests and replies are matched by their order alone, so each request reads one line before the
// next is sent. False covers a network that never started, a failed write and a time-out.
bool ForkedNetwork::request(const std::string& line, std::string& reply, std::chrono::milliseconds timeout)
{
    if (child_ <= 0 || !write_line(to_child_, line))
        return false;
    return read_line(from_child_, reply, std::chrono::steady_clock::now() + timeout);
}

std::size_t ForkedNetwork::plant(const std::vector<std::pair<std::string, std::string>>& items,
                                 std::chrono::milliseconds timeout)
{
    const std::string path = scratch_ / "items";
    // The file is complete before the request goes out, and it is removed only after the wait for
    // the reply, because the child opens it by its path.
    spill(path, encode_items(items));
    std::string reply;
    std::size_t planted = 0;
    // The number starts after the 8 characters of the prefix: "planted 12" gives 12. Any other
    // reply, or none in time, leaves 0.
    if (request("plant " + path, reply, timeout) && reply.rfind("planted ", 0) == 0)
        planted = std::strtoul(reply.c_str() + 8, nullptr, 10);
    ::unlink(path.c_str());
    return planted;
}

}  // namespace bildirim_test
