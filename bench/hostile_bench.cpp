// SPDX-License-Identifier: GPL-3.0-or-later
// One hostile peer against a real daemon, beside an undisturbed run, on a
// loopback DHT in a private network namespace. Each row starts a fresh
// network, plants what the attacker puts, publishes the honest messages,
// starts one daemon and follows its cycles:
//
//   undisturbed    H honest messages (0 to 60 KiB) and nothing else
//   stuffing       J junk values of 60 KB under the channel key (unlabelled,
//                  text/plain, labelled 0..f) and S small ones, a quarter of
//                  them fake names with matching ids and labels, then H honest
//   forged         F fake names, each with V forged 60 KB values under its
//                  message key, then H honest
//   bad names      names with terminal escapes, line feeds, "..", 300 bytes
//   line feed      an announcement "zz\n<M>" of a message M the daemon holds
//                  and must publish
//   disk           D valid 60 KB messages into a store on a small tmpfs
//                  (T MB), while the daemon holds one message of its own
//   expired        M's announcement kept alive, its content gone (never put),
//                  M in the store of a holder daemon; a new daemon joins
//   junk small     K unlabelled and K labelled (0..f) 64-byte junk values,
//                  then H honest; 5 more honest ones published after cycle 2
//   junk large     L unlabelled 60 KB junk values, then H honest
//   skewed         K 64-byte junk values all under label 0, then H honest
//   churn          C new 64-byte junk values under each of the 18 labels every
//                  10 s scaled to the tests' pause (10 s x 2/50), planted while
//                  the daemon runs
//   fake names     N names (64 hex digits, ids and labels of ours) with nothing
//                  behind them
//   genuine behind a message put as the daemon puts it (content under its own
//   forgeries      id) behind 50 forged 60 KB values under its key
//   type 4         the junk of "junk small" and a few names (fake ones, and
//                  real ones whose content stands plainly) as OpenDHT type 4
//   squatter       1-byte values under the own ids of 5 messages the daemon
//                  holds and the channel lists, put before it starts; followed
//                  for four repair periods
//
// Per cycle: honest messages held, seconds (its first line to its pause
// line) and the ratio to the undisturbed cycle of the same number, bytes on
// standard output, lines on standard error, names listed, datagrams the
// daemon's sockets dropped, datagrams and bytes the daemon's sockets
// received, free space of the store where it matters; per row the daemon's
// peak memory (VmHWM). What the daemon receives is counted by a packet socket
// on lo that sees each datagram as it arrives (outgoing copies ignored), by
// destination port, summed over the ports of the daemon's UDP sockets
// (/proc/<pid>/fd and net/udp, net/udp6, read every 50 ms, so a renewed node's
// new port counts too); bytes are IP lengths, headers included. For the stuffing row also the time
// a bare node takes to receive the junk once (18 label-filtered gets).
//
// Run as root:
//   build/bench/hostile_bench [scale=0.1] [cycles=3] [dht_nodes=24] [honest=200] [rows=all]
// scale multiplies J=2000, S=20000, V=50, D=3000, T=40, K=5000, L=800,
// C=20 and N=20000 (F=64 stays);
// scale=1 is the size the attack was first tried at. rows: a comma-separated
// list of row names.
#include "crypto/sha2.h"
#include "local_network.h"
#include "message_store.h"
#include "node.h"
#include "private_network.h"
#include "shared_names.h"
#include "small_tmpfs.h"
#include "temp_dir.h"

#include <opendht.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <cstdarg>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/ethernet.h>
#include <net/if.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double number(int argc, char** argv, int index, double fallback)
{
    if (index >= argc)
        return fallback;
    const double value = std::strtod(argv[index], nullptr);
    return value > 0 ? value : fallback;
}

// --- What the attacker puts ---------------------------------------------------

struct Item {
    std::string key;
    std::string data;
    std::uint64_t id = 0;  // 0: drawn by OpenDHT
    std::string label;
};

Item named(const std::string& key, const std::string& name)
{
    return {key, name, Kalvor::value_id_of(name), Kalvor::piece_label_of(name)};
}

// Starts `put(item, done)` for every item, at most `in_flight` outstanding;
// how many reported success within `timeout`. `done` may be called on any
// thread.
template <typename Put>
std::size_t put_windowed(const std::vector<Item>& items, std::size_t in_flight, std::chrono::seconds timeout,
                         Put&& put)
{
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t pending = 0;
        std::size_t ok = 0;
    };
    auto progress = std::make_shared<Progress>();
    const auto deadline = Clock::now() + timeout;
    for (const Item& item : items) {
        {
            std::unique_lock<std::mutex> lock(progress->mutex);
            if (!progress->changed.wait_until(lock, deadline, [&] { return progress->pending < in_flight; }))
                break;
            ++progress->pending;
        }
        put(item, [progress](bool ok) {
            std::lock_guard<std::mutex> lock(progress->mutex);
            --progress->pending;
            progress->ok += ok ? 1 : 0;
            progress->changed.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(progress->mutex);
    progress->changed.wait_until(lock, deadline, [&] { return progress->pending == 0; });
    return progress->ok;
}

// Puts every item through `node`, up to `in_flight` at once; how many
// succeeded within `timeout`.
std::size_t put_all(Kalvor::Node& node, const std::vector<Item>& items, std::size_t in_flight,
                    std::chrono::seconds timeout)
{
    return put_windowed(items, in_flight, timeout, [&node](const Item& item, std::function<void(bool)> done) {
        node.put_with_id(item.key, Kalvor::Blob(item.data.begin(), item.data.end()), item.id, item.label,
                         std::move(done));
    });
}

// Puts every item as a value of OpenDHT's type `type`, through a bare runner
// of its own (the daemon's Node puts the plain type only), up to `in_flight`
// at once; how many succeeded within `timeout`.
std::size_t put_typed_all(std::uint16_t bootstrap_port, const std::vector<Item>& items, std::uint16_t type,
                          std::size_t in_flight, std::chrono::seconds timeout)
{
    dht::DhtRunner runner;
    dht::DhtRunner::Config config {};
    config.threaded = true;
    config.dht_config.node_config.max_peer_req_per_sec = -1;
    config.dht_config.node_config.max_req_per_sec = -1;
    runner.run(0, config);
    runner.bootstrap("127.0.0.1", std::to_string(bootstrap_port));
    for (int i = 0; i < 100 && runner.getNodesStats(AF_INET).good_nodes < 4; ++i)
        std::this_thread::sleep_for(100ms);
    const std::size_t ok =
        put_windowed(items, in_flight, timeout, [&runner, type](const Item& item, std::function<void(bool)> done) {
            auto value = std::make_shared<dht::Value>(type, reinterpret_cast<const std::uint8_t*>(item.data.data()),
                                                      item.data.size());
            value->user_type = item.label;
            if (item.id != 0)
                value->id = item.id;
            runner.put(dht::InfoHash::get(reinterpret_cast<const std::uint8_t*>(item.key.data()), item.key.size()),
                       value, dht::DoneCallbackSimple(std::move(done)));
        });
    runner.join();
    return ok;
}

std::string random_text(std::mt19937_64& random, std::size_t size)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789 -_.";
    std::string text(size, ' ');
    for (char& c : text)
        c = letters[random() % (sizeof letters - 1)];
    return text;
}

std::string random_name(std::mt19937_64& random)
{
    return sha256(std::to_string(random()));
}

// The 18 labels of the channel's pieces.
std::vector<std::string> channel_labels()
{
    std::vector<std::string> labels {"", "text/plain"};
    for (const char digit : std::string("0123456789abcdef"))
        labels.emplace_back(1, digit);
    return labels;
}

// --- What the daemon received --------------------------------------------------

// Every UDP datagram delivered on lo, counted by destination port: a packet
// socket on lo sees each datagram once as it arrives (its outgoing copy is
// ignored), whatever socket it is for, and the kernel hands it only the
// first 128 bytes. Bytes are IP lengths, headers included.
class Arrivals {
public:
    Arrivals() : packets_(new std::atomic<std::uint64_t>[65536]), bytes_(new std::atomic<std::uint64_t>[65536])
    {
        reset();
    }
    ~Arrivals() { stop(); }

    // False, with the reason, when no packet socket could be had.
    bool start(std::string& why)
    {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        if (fd_ < 0) {
            why = std::string("packet socket: ") + std::strerror(errno);
            return false;
        }
        sockaddr_ll where {};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        const int one = 1;
        const int buffer = 64 * 1024 * 1024;
        const timeval slice {0, 100000};
        sock_filter first_bytes[] = {BPF_STMT(BPF_RET | BPF_K, 128)};
        const sock_fprog filter {1, first_bytes};
        if (::setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
            why = std::string("packet socket on lo: ") + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void reset()
    {
        for (std::size_t port = 0; port < 65536; ++port) {
            packets_[port] = 0;
            bytes_[port] = 0;
        }
    }

    std::uint64_t packets(std::uint16_t port) const { return packets_[port]; }
    std::uint64_t bytes(std::uint16_t port) const { return bytes_[port]; }
    // Datagrams the packet socket itself missed (its queue was full).
    std::uint64_t lost() const { return lost_; }

private:
    void run()
    {
        constexpr std::size_t kBatch = 64;
        std::vector<std::array<unsigned char, 128>> buffers(kBatch);
        std::vector<iovec> parts(kBatch);
        std::vector<mmsghdr> messages(kBatch);
        while (!stop_) {
            for (std::size_t i = 0; i < kBatch; ++i) {
                parts[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd_, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
            for (int i = 0; i < got; ++i)
                count(buffers[static_cast<std::size_t>(i)].data(), messages[static_cast<std::size_t>(i)].msg_len);
            tpacket_stats stats {};
            socklen_t size = sizeof stats;
            if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0)
                lost_ += stats.tp_drops;
        }
    }

    void count(const unsigned char* ip, unsigned size)
    {
        const auto word = [ip](std::size_t at) { return static_cast<std::uint16_t>(ip[at] << 8 | ip[at + 1]); };
        std::size_t udp = 0;
        std::uint64_t length = 0;
        if (size >= 28 && ip[0] >> 4 == 4 && ip[9] == 17 && (word(6) & 0x1fff) == 0) {
            udp = static_cast<std::size_t>(ip[0] & 15) * 4;
            length = word(2);
        } else if (size >= 48 && ip[0] >> 4 == 6 && ip[6] == 17) {
            udp = 40;
            length = word(4) + 40u;
        }
        if (udp == 0 || udp + 4 > size)
            return;
        const std::uint16_t port = word(udp + 2);
        packets_[port] += 1;
        bytes_[port] += length;
    }

    int fd_ = -1;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> packets_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> bytes_;
    std::atomic<std::uint64_t> lost_ {0};
};

Arrivals* arrivals = nullptr;  // made in main, once the process is in its namespace

// --- What the daemon did, cycle by cycle ----------------------------------------

// The UDP sockets of process `pid`: the datagrams the kernel dropped on them
// (the "drops" column of its net/udp and net/udp6 for its own socket inodes)
// and their local ports.
struct Sockets {
    std::map<std::string, long long> drops;  // by socket inode
    std::set<std::uint16_t> ports;
};

Sockets daemon_sockets(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* fds = ::opendir(fd_dir.c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            char target[128] = {};
            const std::string link = fd_dir + "/" + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (text.rfind("socket:[", 0) == 0)
                inodes.insert(text.substr(8, text.size() - 9));
        }
        ::closedir(fds);
    }
    Sockets sockets;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
                words.push_back(word);
            if (words.size() < 13 || inodes.count(words[9]) == 0)
                continue;
            sockets.drops[words[9]] = std::atoll(words.back().c_str());
            const std::size_t colon = words[1].rfind(':');
            if (colon != std::string::npos)
                sockets.ports.insert(static_cast<std::uint16_t>(std::strtoul(words[1].c_str() + colon + 1, nullptr, 16)));
        }
    }
    return sockets;
}

long free_kib(const std::string& path)
{
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return -1;
    return static_cast<long>(info.f_bavail * info.f_frsize / 1024);
}

struct Cycle {
    Clock::time_point began;     // its first line
    Clock::time_point ended;     // its pause line
    double seconds = 0;
    double read_seconds = -1;    // from its first line to its first roll-call line: the channel read
    std::size_t held = 0;        // honest messages in the store at its pause line
    std::size_t extra_held = 0;  // of the row's extra messages (published late, say)
    long long out_bytes = 0;     // standard output of the cycle
    std::size_t err_lines = 0;   // standard error of the cycle
    std::size_t listed = 0;      // roll-call lines: names the read brought
    std::size_t honest_listed = 0;  // distinct honest (and extra) names among them
    std::size_t foreign_listed = 0; // roll-call lines of other names
    std::size_t fetches = 0;     // " Mesaj dosyası içerik oluşturulacak." lines
    std::size_t foreign_fetches = 0;  // of names neither honest nor extra
    std::size_t squat_lines = 0; // "hata: the value id of" lines
    long long drops = 0;         // datagrams its sockets dropped
    long long rx_datagrams = 0;  // datagrams that arrived at its sockets (since the last pause line)
    long long rx_bytes = 0;      // their IP bytes
    long free = -1;              // KiB free on the store's file system
};

// Follows a daemon's standard output as it grows, timing its cycles.
class Follower {
public:
    // `offset`: the size of its standard output before it started.
    Follower(const DaemonProcess& daemon, long long offset, std::string store, std::vector<std::string> honest,
             std::vector<std::string> extra)
        : daemon_(daemon), out_path_(daemon.workdir() + ".stdout"), err_path_(daemon.workdir() + ".stderr"),
          store_(std::move(store)), honest_(std::move(honest)), extra_(std::move(extra)), offset_(offset)
    {
        known_.insert(honest_.begin(), honest_.end());
        known_.insert(extra_.begin(), extra_.end());
        std::ifstream err(err_path_, std::ios::binary | std::ios::ate);
        err_offset_ = err ? static_cast<long long>(err.tellg()) : 0;
        drops_ = drops();
    }

    // Reads what was added until `cycles` cycles ended or the time is up;
    // `after_cycle` (if any) runs after each cycle with the number ended.
    void follow(std::size_t cycles, std::chrono::seconds limit,
                const std::function<void(std::size_t)>& after_cycle = {})
    {
        const auto deadline = Clock::now() + limit;
        while (done_.size() < cycles && Clock::now() < deadline && daemon_.running()) {
            const std::size_t before = done_.size();
            poll();
            if (after_cycle)
                for (std::size_t c = before; c < done_.size(); ++c)
                    after_cycle(c + 1);
            std::this_thread::sleep_for(50ms);
        }
    }

    const std::vector<Cycle>& cycles() const { return done_; }
    // When each "hata: the value id of" line was seen, and its text.
    const std::vector<std::pair<Clock::time_point, std::string>>& squat_lines() const { return squats_; }

private:
    // The whole lines added to `path` since `offset`; moves `offset` past them.
    static std::vector<std::string> new_lines(const std::string& path, long long& offset)
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        std::size_t at = 0;
        for (std::size_t eol; (eol = chunk.find('\n', at)) != std::string::npos; at = eol + 1)
            lines.push_back(chunk.substr(at, eol - at));
        offset += static_cast<long long>(at);
        return lines;
    }

    // Drops of every socket the daemon has had (a renewed node's old
    // socket keeps its last count).
    long long drops()
    {
        const Sockets sockets = daemon_sockets(daemon_.pid());
        for (const auto& [inode, count] : sockets.drops)
            socket_drops_[inode] = count;
        ports_.insert(sockets.ports.begin(), sockets.ports.end());
        long long sum = 0;
        for (const auto& entry : socket_drops_)
            sum += entry.second;
        return sum;
    }

    void poll()
    {
        // The daemon's ports and drops, as they come (a renewed node has a
        // new socket).
        drops();
        for (const std::string& text : new_lines(err_path_, err_offset_)) {
            ++err_lines_;
            if (text.find("hata: the value id of") != std::string::npos) {
                ++squat_count_;
                squats_.emplace_back(Clock::now(), text);
            }
        }
        for (const std::string& text : new_lines(out_path_, offset_)) {
            line(text);
            cycle_bytes_ += static_cast<long long>(text.size()) + 1;
        }
    }

    void line(const std::string& text)
    {
        const auto starts = [&](const std::string& head) { return text.compare(0, head.size(), head) == 0; };
        const auto ends = [&](const std::string& tail) {
            return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        };
        static const std::string roll_call = "bulunan_mesaj_anahtarlar:";
        static const std::string fetch = " Mesaj dosyası içerik oluşturulacak.";
        if (starts("aranan hash:")) {
            open_ = true;
            current_ = Cycle {};
            started_ = Clock::now();
            current_.began = started_;
            cycle_bytes_ = 0;
            listed_names_.clear();
            return;
        }
        if (!open_)
            return;
        if (starts(roll_call)) {
            if (current_.listed++ == 0)
                current_.read_seconds = since(started_);
            const std::string name = text.substr(roll_call.size());
            if (known_.count(name) != 0)
                listed_names_.insert(name);
            else
                ++current_.foreign_listed;
        }
        else if (ends(fetch)) {
            ++current_.fetches;
            if (known_.count(text.substr(0, text.size() - fetch.size())) == 0)
                ++current_.foreign_fetches;
        }
        else if (ends(" sn uyuyor....................")) {
            current_.ended = Clock::now();
            current_.seconds = since(started_);
            current_.out_bytes = cycle_bytes_ + static_cast<long long>(text.size()) + 1;
            current_.held = honest_.size() - missing_names(store_, honest_).size();
            current_.extra_held = extra_.size() - missing_names(store_, extra_).size();
            current_.honest_listed = listed_names_.size();
            current_.err_lines = err_lines_ - err_lines_seen_;
            err_lines_seen_ = err_lines_;
            current_.squat_lines = squat_count_ - squat_seen_;
            squat_seen_ = squat_count_;
            const long long dropped = drops();
            current_.drops = dropped - drops_;
            drops_ = dropped;
            long long datagrams = 0;
            long long bytes = 0;
            for (const std::uint16_t port : ports_) {
                datagrams += static_cast<long long>(arrivals->packets(port));
                bytes += static_cast<long long>(arrivals->bytes(port));
            }
            current_.rx_datagrams = datagrams - rx_datagrams_;
            current_.rx_bytes = bytes - rx_bytes_;
            rx_datagrams_ = datagrams;
            rx_bytes_ = bytes;
            current_.free = free_kib(store_);
            done_.push_back(current_);
            open_ = false;
        }
    }

    const DaemonProcess& daemon_;
    std::string out_path_;
    std::string err_path_;
    std::string store_;
    std::vector<std::string> honest_;
    std::vector<std::string> extra_;
    std::set<std::string> known_;
    std::set<std::string> listed_names_;
    std::set<std::uint16_t> ports_;
    std::map<std::string, long long> socket_drops_;
    long long offset_ = 0;
    long long err_offset_ = 0;
    long long cycle_bytes_ = 0;
    std::size_t err_lines_ = 0;
    std::size_t err_lines_seen_ = 0;
    std::size_t squat_count_ = 0;
    std::size_t squat_seen_ = 0;
    std::vector<std::pair<Clock::time_point, std::string>> squats_;
    long long drops_ = 0;
    long long rx_datagrams_ = 0;
    long long rx_bytes_ = 0;
    bool open_ = false;
    Cycle current_;
    Clock::time_point started_;
    std::vector<Cycle> done_;
};

// --- The rows -------------------------------------------------------------------

struct Sizes {
    std::size_t junk;       // J
    std::size_t small;      // S
    std::size_t fakes;      // F
    std::size_t forged;     // V
    std::size_t disk;       // D
    std::size_t disk_mb;    // T
    std::size_t honest;     // H
    std::size_t junk_small; // K
    std::size_t junk_large; // L
    std::size_t churn;      // C
    std::size_t fake_names; // N
    std::size_t cycles;
    std::size_t dht_nodes;
};

struct Row {
    std::string name;
    std::vector<Cycle> cycles;
    long peak_kib = 0;
    double receive_once = 0;  // stuffing: seconds a bare node takes to read the junk once
    std::vector<std::string> errors;  // a sample of its standard error
    std::string note;  // what the row found beyond the cycle figures
    Clock::time_point started;  // when its daemon started
    std::vector<std::pair<Clock::time_point, std::string>> squat_lines;
    std::uint64_t lost = 0;  // datagrams the packet socket missed during the row
};

// What a row does beyond starting a daemon and following it.
struct Plan {
    std::size_t cycles = 0;             // 0: the bench's cycles
    std::chrono::seconds run_for {0};   // when set: follow this long, whatever the cycles
    std::vector<std::string> extra;     // names counted apart from the honest ones
    std::function<void(std::size_t)> after_cycle;
};

// A fresh network with a planting node of ours that learnt it.
struct Scene {
    explicit Scene(const Sizes& sizes) : network(sizes.dht_nodes)
    {
        planter.run(0, "127.0.0.1", std::to_string(network.dht().bootstrap_port()));
        // Let it meet the network before its first put.
        Kalvor::StoredValues ignored;
        for (int i = 0; i < 4; ++i)
            planter.get_values("warm-up " + std::to_string(i), ignored, 10s);
    }
    LocalNetwork network;
    Kalvor::Node planter;
};

// Starts daemon `index` and follows it for the row's cycles.
Row run_daemon(Scene& scene, std::size_t index, const std::string& name, const std::vector<std::string>& honest,
               const Sizes& sizes, const Plan& plan = {})
{
    Row row;
    row.name = name;
    const long long offset = static_cast<long long>(scene.network.output_of(index).size());
    const std::uint64_t lost = arrivals->lost();
    arrivals->reset();
    row.started = Clock::now();
    DaemonProcess& daemon = scene.network.start_daemon(index);
    Follower follower(daemon, offset, scene.network.store(index), honest, plan.extra);
    if (plan.run_for.count() > 0)
        follower.follow(100000, plan.run_for, plan.after_cycle);
    else {
        const std::size_t cycles = plan.cycles ? plan.cycles : sizes.cycles;
        follower.follow(cycles, std::chrono::seconds(120 + 120 * cycles), plan.after_cycle);
    }
    row.cycles = follower.cycles();
    row.squat_lines = follower.squat_lines();
    row.lost = arrivals->lost() - lost;
    row.peak_kib = daemon.peak_memory_kib();
    // What it said on standard error: each kind of line once, shortened.
    std::set<std::string> kinds;
    std::istringstream errors(daemon.errors());
    for (std::string line; std::getline(errors, line) && kinds.size() < 4;) {
        const std::string kind = line.substr(0, std::min<std::size_t>(line.size(), 40));
        if (kinds.insert(kind).second)
            row.errors.push_back(line.substr(0, 200));
    }
    return row;
}

void report(const Row& row, const Row& undisturbed, std::size_t honest)
{
    std::printf("\n%s  (peak memory %.1f MB, %.2fx undisturbed%s%s)\n", row.name.c_str(),
                static_cast<double>(row.peak_kib) / 1024.0,
                undisturbed.peak_kib > 0 ? static_cast<double>(row.peak_kib) / static_cast<double>(undisturbed.peak_kib) : 0.0,
                row.note.empty() ? "" : "; ", row.note.c_str());
    std::printf("  %5s %9s %9s %8s %8s %12s %9s %8s %8s %10s %10s %9s %10s %8s\n", "cycle", "held", "seconds", "ratio",
                "read_s", "stdout_B", "stderr", "listed", "fetches", "drops", "free_KiB", "rx_dgram", "rx_kB",
                "rx_ratio");
    for (std::size_t c = 0; c < row.cycles.size(); ++c) {
        const Cycle& cycle = row.cycles[c];
        char ratio[16] = "-";
        if (c < undisturbed.cycles.size() && undisturbed.cycles[c].seconds > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", cycle.seconds / undisturbed.cycles[c].seconds);
        char held[32];
        std::snprintf(held, sizeof held, "%zu/%zu", cycle.held, honest);
        char rx_ratio[16] = "-";
        if (c < undisturbed.cycles.size() && undisturbed.cycles[c].rx_bytes > 0)
            std::snprintf(rx_ratio, sizeof rx_ratio, "%.2f",
                          static_cast<double>(cycle.rx_bytes) / static_cast<double>(undisturbed.cycles[c].rx_bytes));
        std::printf("  %5zu %9s %9.2f %8s %8.2f %12lld %9zu %8zu %8zu %10lld %10ld %9lld %10.1f %8s\n", c + 1, held,
                    cycle.seconds, ratio, cycle.read_seconds, cycle.out_bytes, cycle.err_lines, cycle.listed,
                    cycle.fetches, cycle.drops, cycle.free, cycle.rx_datagrams,
                    static_cast<double>(cycle.rx_bytes) / 1000.0, rx_ratio);
    }
    if (row.cycles.empty())
        std::printf("  no cycle ended in time\n");
    if (row.lost != 0)
        std::printf("  the packet socket missed %llu datagrams during the row: rx figures are low\n",
                    static_cast<unsigned long long>(row.lost));
    for (const std::string& line : row.errors)
        std::printf("  stderr: %s\n", line.c_str());
    std::fflush(stdout);
}

std::vector<Message> honest_messages(const Sizes& sizes)
{
    return random_messages(sizes.honest, 0, 60 * 1024, 16);
}

// The undisturbed row runs as many cycles as the longest attack row.
std::size_t longest_row(const Sizes& sizes)
{
    return std::max<std::size_t>(sizes.cycles, 5);
}

Row undisturbed(const Sizes& sizes)
{
    Scene scene(sizes);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Plan plan;
    plan.cycles = longest_row(sizes);
    return run_daemon(scene, d, "undisturbed", names_of(honest), sizes, plan);
}

// Reads every key of `keys` once through `node`, `in_flight` at a time, each
// read streaming to its end; the seconds it took.
double bare_gets(Kalvor::Node& node, const std::vector<std::string>& keys, std::size_t in_flight)
{
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t pending = 0;
    };
    auto progress = std::make_shared<Progress>();
    const auto start = Clock::now();
    const auto deadline = start + 10min;
    for (const std::string& key : keys) {
        {
            std::unique_lock<std::mutex> lock(progress->mutex);
            if (!progress->changed.wait_until(lock, deadline, [&] { return progress->pending < in_flight; }))
                break;
            ++progress->pending;
        }
        node.get(key, [](const Kalvor::Blob&, bool) { return true; }, [progress](bool) {
            std::lock_guard<std::mutex> lock(progress->mutex);
            --progress->pending;
            progress->changed.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(progress->mutex);
    progress->changed.wait_until(lock, deadline, [&] { return progress->pending == 0; });
    return since(start);
}

Row stuffing(const Sizes& sizes)
{
    Scene scene(sizes);
    std::mt19937_64 random(21);
    const auto labels = channel_labels();
    std::vector<Item> items;
    std::vector<std::string> fakes;
    for (std::size_t i = 0; i < sizes.junk; ++i)
        items.push_back({bildirim::BILDIRIM_ANAHTAR, random_text(random, 60 * 1000), 0, labels[i % labels.size()]});
    for (std::size_t i = 0; i < sizes.small; ++i) {
        if (i % 4 == 0) {
            fakes.push_back(random_name(random));
            items.push_back(named(bildirim::BILDIRIM_ANAHTAR, fakes.back()));
        } else
            items.push_back({bildirim::BILDIRIM_ANAHTAR, random_text(random, 8 + random() % 120), 0,
                             labels[random() % labels.size()]});
    }
    const auto plant_start = Clock::now();
    const std::size_t planted = put_all(scene.planter, items, 128, 20min);
    const double plant_seconds = since(plant_start);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);

    // The junk received once by a bare node: every piece, all at once.
    Kalvor::Node bare;
    bare.run(0, "127.0.0.1", std::to_string(scene.network.dht().bootstrap_port()));
    std::this_thread::sleep_for(1s);
    const auto read_start = Clock::now();
    std::vector<std::thread> readers;
    std::mutex mutex;
    std::size_t values = 0;
    for (const std::string& label : labels) {
        readers.emplace_back([&, label] {
            Kalvor::StoredValues got;
            bare.get_labelled(bildirim::BILDIRIM_ANAHTAR, label, got, 120s);
            std::lock_guard<std::mutex> lock(mutex);
            values += got.size();
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    const double read_once = since(read_start);
    // ... and what the fake names point to: one get of each, 64 at a time.
    const double fakes_once = bare_gets(bare, fakes, 64);
    const double receive_once = read_once + fakes_once;
    bare.stop();

    const std::size_t d = scene.network.prepare_daemon();
    Row row = run_daemon(scene, d, "stuffing", names_of(honest), sizes);
    char note[300];
    std::snprintf(note, sizeof note,
                  "%zu of %zu attack values planted in %.1f s; a bare node read %zu values in %.2f s and got the "
                  "%zu fake names' keys in %.2f s",
                  planted, items.size(), plant_seconds, values, read_once, fakes.size(), fakes_once);
    row.note = note;
    row.name += " (J=" + std::to_string(sizes.junk) + ", S=" + std::to_string(sizes.small) + ")";
    row.receive_once = receive_once;
    return row;
}

Row forged(const Sizes& sizes)
{
    Scene scene(sizes);
    std::mt19937_64 random(22);
    std::vector<Item> items;
    std::vector<Item> names;
    for (std::size_t f = 0; f < sizes.fakes; ++f) {
        const std::string name = random_name(random);
        for (std::size_t v = 0; v < sizes.forged; ++v)
            items.push_back({name, random_text(random, 60 * 1000), 0, ""});
        names.push_back(named(bildirim::BILDIRIM_ANAHTAR, name));
    }
    const std::size_t planted = put_all(scene.planter, items, 64, 20min);
    const std::size_t announced = put_all(scene.planter, names, 64, 5min);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Row row = run_daemon(scene, d, "forged (F=" + std::to_string(sizes.fakes) + ", V=" + std::to_string(sizes.forged) + ")",
                         names_of(honest), sizes);
    row.note = std::to_string(planted) + " forged values and " + std::to_string(announced) + " names planted";
    return row;
}

Row bad_names(const Sizes& sizes)
{
    Scene scene(sizes);
    std::mt19937_64 random(23);
    std::vector<Item> items;
    for (std::size_t i = 0; i < 50; ++i) {
        const std::string tail = random_name(random);
        items.push_back({bildirim::BILDIRIM_ANAHTAR, "\x1b[2J\x1b[H" + tail.substr(7), 0, "0"});
        items.push_back({bildirim::BILDIRIM_ANAHTAR, "\nhata: forged " + tail, 0, ""});
        items.push_back({bildirim::BILDIRIM_ANAHTAR, "../" + tail, 0, "text/plain"});
        items.push_back({bildirim::BILDIRIM_ANAHTAR, std::string(300, 'a') + tail, 0, ""});
    }
    const std::size_t planted = put_all(scene.planter, items, 64, 5min);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Row row = run_daemon(scene, d, "bad names (200)", names_of(honest), sizes);
    const std::string output = scene.network.output_of(d);
    row.note = std::to_string(planted) + " planted; escape bytes printed: " +
               std::to_string(count_occurrences(output, "\x1b")) +
               ", forged hata: lines printed: " + std::to_string(count_occurrences(output, "\nhata: forged"));
    return row;
}

// How many values under the channel key hold `name`.
std::size_t on_channel(Kalvor::Node& node, const std::string& name)
{
    std::size_t found = 0;
    for (const std::string& label : channel_labels()) {
        Kalvor::StoredValues values;
        node.get_labelled(bildirim::BILDIRIM_ANAHTAR, label, values, 30s);
        for (const auto& value : values)
            found += std::string(value.data.begin(), value.data.end()) == name ? 1 : 0;
    }
    return found;
}

Row line_feed(const Sizes& sizes)
{
    Scene scene(sizes);
    const auto honest = honest_messages(sizes);
    const Message own = message_of("a message only the daemon holds");
    scene.network.publish_all(honest);
    put_all(scene.planter, {{bildirim::BILDIRIM_ANAHTAR, "zz\n" + own.name, 0, ""}}, 1, 30s);
    const std::size_t d = scene.network.prepare_daemon({own});
    Row row = run_daemon(scene, d, "line feed (zz\\n<M>)", names_of(honest), sizes);
    // Its holder publishes M only when the forged line did not list it.
    row.note = "M published by its holder: " + std::to_string(on_channel(scene.planter, own.name)) +
               " value(s) under the channel key";
    return row;
}

Row disk(const Sizes& sizes)
{
    Scene scene(sizes);
    const auto flood = random_messages(sizes.disk, 60 * 1000, 60 * 1000, 24);
    const Message own = message_of("the daemon's own message, to be published");
    const std::size_t d = scene.network.prepare_daemon();
    const std::string work = scene.network.workdir(d);
    SmallTmpfs fs(work, "size=" + std::to_string(sizes.disk_mb) + "m");
    Row row;
    if (!fs.mounted()) {
        row.name = "disk";
        row.note = "skipped: " + fs.reason();
        return row;
    }
    ::mkdir((work + "/mesajlar").c_str(), 0755);
    fill_store(work + "/mesajlar", {own});
    const std::size_t published = scene.network.publish_all(flood, 20min);
    row = run_daemon(scene, d, "disk (D=" + std::to_string(sizes.disk) + ", T=" + std::to_string(sizes.disk_mb) + " MB)",
                     names_of(flood), sizes);
    row.note = std::to_string(published) + " flood messages published; the daemon's own message on the channel: " +
               std::to_string(on_channel(scene.planter, own.name)) + " value(s); stored files sound: " +
               (mismatched_files(work + "/mesajlar").empty() ? "yes" : "no");
    scene.network.kill_daemon(d);
    return row;
}

Row expired(const Sizes& sizes)
{
    Scene scene(sizes);
    const Message kept = message_of("content whose announcement outlived it");
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    // Only the announcement, as a peer that keeps it alive leaves it.
    put_all(scene.planter, {named(bildirim::BILDIRIM_ANAHTAR, kept.name)}, 1, 30s);
    const std::size_t holder = scene.network.add_daemon({kept});
    scene.network.wait_for_cycles(holder, 1, 120s);
    const std::size_t d = scene.network.prepare_daemon();
    std::vector<std::string> wanted = names_of(honest);
    Row row = run_daemon(scene, d, "expired content (new daemon)", wanted, sizes);
    row.note = std::string("the new daemon holds M: ") +
               (missing_names(scene.network.store(d), {kept.name}).empty() ? "yes" : "no");
    return row;
}

// --- The rows of the daemon's newer defences, each with its goals ----------------

std::string text_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// One line a goal, and every line again at the end.
struct Goals {
    void check(const std::string& row, const std::string& text, bool ok)
    {
        const std::string line = row + ": " + text + ": " + (ok ? "PASS" : "FAIL");
        std::printf("  goal %s\n", line.c_str());
        std::fflush(stdout);
        lines.push_back(line);
        all = all && ok;
    }
    std::vector<std::string> lines;
    bool all = true;
};

// The undisturbed cycle of the same number (its last one past its end).
const Cycle& reference(const Row& base, std::size_t c)
{
    return base.cycles.at(std::min(c, base.cycles.size() - 1));
}

double peak_ratio(const Row& row, const Row& base)
{
    return base.peak_kib > 0 ? static_cast<double>(row.peak_kib) / static_cast<double>(base.peak_kib) : 0.0;
}

// 64 bytes of text with letters beyond the hex digits: never a name.
std::vector<Item> small_junk(std::mt19937_64& random, std::size_t unlabelled, std::size_t labelled)
{
    static const std::string digits = "0123456789abcdef";
    std::vector<Item> items;
    for (std::size_t i = 0; i < unlabelled; ++i)
        items.push_back({bildirim::BILDIRIM_ANAHTAR, random_text(random, 64), 0, ""});
    for (std::size_t i = 0; i < labelled; ++i)
        items.push_back({bildirim::BILDIRIM_ANAHTAR, random_text(random, 64), 0, std::string(1, digits[i % 16])});
    return items;
}

// Received bytes and datagrams of cycles `from`.. against `bound` times the
// undisturbed ones plus `allowance(c)` (bytes, datagrams); the worst share
// of the bound, and a line of the figures.
struct Received {
    double worst = 0;
    std::string figures;
};

Received received_against(const Row& row, const Row& base, std::size_t from, double bound,
                          const std::function<std::pair<double, double>(std::size_t)>& allowance)
{
    Received result;
    for (std::size_t c = from; c < row.cycles.size(); ++c) {
        const Cycle& cycle = row.cycles[c];
        const Cycle& ref = reference(base, c);
        const auto [bytes, datagrams] = allowance ? allowance(c) : std::pair<double, double> {0, 0};
        const double byte_bound = bound * static_cast<double>(ref.rx_bytes) + bytes;
        const double datagram_bound = bound * static_cast<double>(ref.rx_datagrams) + datagrams;
        result.worst = std::max({result.worst, static_cast<double>(cycle.rx_bytes) / byte_bound,
                                 static_cast<double>(cycle.rx_datagrams) / datagram_bound});
        result.figures += text_of("%s%zu: %.1f kB of %.1f, %lld of %.0f dgrams", result.figures.empty() ? "" : "; ",
                                  c + 1, static_cast<double>(cycle.rx_bytes) / 1000.0, byte_bound / 1000.0,
                                  cycle.rx_datagrams, datagram_bound);
    }
    return result;
}

void junk_small(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    std::mt19937_64 random(24);
    const auto items = small_junk(random, sizes.junk_small, sizes.junk_small);
    const std::size_t planted = put_all(scene.planter, items, 128, 20min);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const auto late = random_messages(5, 0, 60 * 1024, 25);
    const std::size_t d = scene.network.prepare_daemon();
    Plan plan;
    plan.cycles = longest_row(sizes) + 1;
    plan.extra = names_of(late);
    std::thread publisher;
    std::atomic<std::size_t> ended {0};
    std::atomic<std::size_t> published_after {0};  // cycles ended when the late names stood announced
    std::atomic<std::size_t> announced {0};
    plan.after_cycle = [&](std::size_t cycles) {
        ended = cycles;
        if (cycles == 2)
            publisher = std::thread([&] {
                announced = scene.network.publish_all(late);
                published_after = ended.load();
            });
    };
    Row row = run_daemon(scene, d, "junk_small (K=" + std::to_string(sizes.junk_small) + " + " +
                                       std::to_string(sizes.junk_small) + ")", names_of(honest), sizes, plan);
    if (publisher.joinable())
        publisher.join();
    row.note = text_of("%zu of %zu junk values planted; %zu of 5 late messages announced after cycle %zu", planted,
                       items.size(), announced.load(), published_after.load());
    report(row, base, sizes.honest);
    const std::string name = "junk_small";
    goals.check(name, "every honest name held in cycle 1",
                !row.cycles.empty() && row.cycles[0].held == sizes.honest);
    bool listed = row.cycles.size() >= 2;
    std::string counts;
    for (std::size_t c = 1; c < row.cycles.size(); ++c) {
        listed = listed && row.cycles[c].honest_listed >= sizes.honest;
        counts += (counts.empty() ? "" : ", ") + std::to_string(row.cycles[c].honest_listed);
    }
    goals.check(name, "every honest name listed in every cycle after the first (honest names listed: " + counts + ")",
                listed);
    std::size_t held_at = 0;
    for (std::size_t c = 0; c < row.cycles.size() && held_at == 0; ++c)
        if (row.cycles[c].extra_held == late.size())
            held_at = c + 1;
    const std::size_t after = published_after.load();
    goals.check(name, text_of("5 names published after cycle 2 (announced when %zu cycles had ended) held within 2 "
                              "cycles (held at the end of cycle %zu)", after, held_at),
                held_at != 0 && held_at <= after + 2);
}

void junk_large_plain(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    std::mt19937_64 random(25);
    std::vector<Item> items;
    for (std::size_t i = 0; i < sizes.junk_large; ++i)
        items.push_back({bildirim::BILDIRIM_ANAHTAR, random_text(random, 60 * 1000), 0, ""});
    const std::size_t planted = put_all(scene.planter, items, 64, 20min);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Row row = run_daemon(scene, d, "junk_large_plain (L=" + std::to_string(sizes.junk_large) + " x 60 KB)",
                         names_of(honest), sizes);
    row.note = text_of("%zu of %zu planted", planted, items.size());
    report(row, base, sizes.honest);
    const Received got = received_against(row, base, 1, 2.0, {});
    goals.check("junk_large_plain",
                text_of("from cycle 2 received bytes and datagrams <= 2x undisturbed (worst %.2f of the bound; %s)",
                        got.worst, got.figures.c_str()),
                row.cycles.size() >= 2 && got.worst <= 1.0);
}

// Junk all under one label: a first read paces each whole piece by what it
// holds, so the full label costs its own values at the pace, once, and the
// fifteen other pieces cost what they hold.
void skewed(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    std::mt19937_64 random(27);
    std::vector<Item> items;
    for (std::size_t i = 0; i < sizes.junk_small; ++i)
        items.push_back({bildirim::BILDIRIM_ANAHTAR, random_text(random, 64), 0, "0"});
    const std::size_t planted = put_all(scene.planter, items, 128, 20min);
    const auto honest = honest_messages(sizes);
    const std::size_t published = scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Row row = run_daemon(scene, d, "skewed (K=" + std::to_string(sizes.junk_small) + " under label 0)",
                         names_of(honest), sizes);
    row.note = text_of("%zu of %zu planted; %zu of %zu honest messages published", planted, items.size(), published,
                       honest.size());
    report(row, base, sizes.honest);
    const std::string name = "skewed";
    goals.check(name, "every honest name held in cycle 1", !row.cycles.empty() && row.cycles[0].held == sizes.honest);
    const double pace = static_cast<double>(planted) / bildirim::kWholeReadValuesPerSecond;
    const double bound = 2 * reference(base, 0).seconds + pace + 1.0;
    goals.check(name,
                text_of("cycle 1 <= 2x undisturbed + the junk's %.2f s at the pace + 1 s (%.2f of %.2f s, read %.2f s)",
                        pace, row.cycles.empty() ? 0.0 : row.cycles[0].seconds, bound,
                        row.cycles.empty() ? 0.0 : row.cycles[0].read_seconds),
                !row.cycles.empty() && row.cycles[0].seconds <= bound);
    const Received got = received_against(row, base, 1, 2.0, {});
    goals.check(name,
                text_of("from cycle 2 received bytes and datagrams <= 2x undisturbed (worst %.2f of the bound; %s)",
                        got.worst, got.figures.c_str()),
                row.cycles.size() >= 2 && got.worst <= 1.0);
}

void churn(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    // 20 a label every 10 s beside a 50 s pause: the same share of a cycle
    // of the tests' daemon.
    const auto period = std::chrono::milliseconds(10000 * BILDIRIM_HOSTILE_TEST_PAUSE / BILDIRIM_HOSTILE_USER_PAUSE);
    std::atomic<bool> stop {false};
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::size_t>> batches;  // when each was put, how many made it
    std::thread planter([&] {
        std::mt19937_64 random(26);
        const auto labels = channel_labels();
        const auto end = Clock::now() + std::chrono::seconds(120 + 120 * sizes.cycles);
        for (std::size_t batch = 0; batch < 5000 && !stop && Clock::now() < end; ++batch) {
            const auto due = Clock::now() + period;
            std::vector<Item> items;
            for (const std::string& label : labels)
                for (std::size_t i = 0; i < sizes.churn; ++i)
                    items.push_back({bildirim::BILDIRIM_ANAHTAR, random_text(random, 64), 0, label});
            const auto at = Clock::now();
            const std::size_t ok = put_all(scene.planter, items, 128, 30s);
            {
                std::lock_guard<std::mutex> lock(mutex);
                batches.emplace_back(at, ok);
            }
            std::this_thread::sleep_until(due);
        }
    });
    std::this_thread::sleep_for(period);
    Row row = run_daemon(scene, d, text_of("churn (C=%zu a label every %lld ms)", sizes.churn,
                                           static_cast<long long>(period.count())),
                         names_of(honest), sizes);
    stop = true;
    planter.join();
    std::size_t total = 0;
    for (const auto& batch : batches)
        total += batch.second;
    row.note = text_of("%zu new junk values in %zu batches", total, batches.size());
    report(row, base, sizes.honest);
    // The junk new to a cycle's read: put since the previous cycle began, up
    // to this one's beginning (before the first, all put so far).
    const auto fresh = [&](std::size_t c) {
        std::size_t values = 0;
        for (const auto& [at, ok] : batches)
            if ((c == 0 || at > row.cycles[c - 1].began) && at <= row.cycles[c].began)
                values += ok;
        return std::pair<double, double> {64.0 * static_cast<double>(values), static_cast<double>(values)};
    };
    const Received got = received_against(row, base, 0, 2.0, fresh);
    goals.check("churn",
                text_of("every cycle's received bytes and datagrams <= 2x undisturbed + the new junk once (64 B and "
                        "one datagram a value; worst %.2f of the bound; %s)",
                        got.worst, got.figures.c_str()),
                !row.cycles.empty() && got.worst <= 1.0);
}

void fake_names(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    std::mt19937_64 random(27);
    std::vector<Item> items;
    for (std::size_t i = 0; i < sizes.fake_names; ++i)
        items.push_back(named(bildirim::BILDIRIM_ANAHTAR, random_name(random)));
    const std::size_t planted = put_all(scene.planter, items, 128, 20min);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Row row = run_daemon(scene, d, "fake_names (N=" + std::to_string(sizes.fake_names) + ")", names_of(honest), sizes);
    row.note = text_of("%zu of %zu planted", planted, items.size());
    report(row, base, sizes.honest);
    double worst = 0;
    std::string figures;
    for (std::size_t c = 0; c < row.cycles.size(); ++c) {
        const double bound = 2 * reference(base, c).seconds + 5;
        worst = std::max(worst, row.cycles[c].seconds / bound);
        figures += text_of("%s%.2f of %.2f s", figures.empty() ? "" : ", ", row.cycles[c].seconds, bound);
    }
    goals.check("fake_names", "every cycle <= 2x undisturbed + 5 s (" + figures + ")",
                !row.cycles.empty() && worst <= 1.0);
    goals.check("fake_names", text_of("peak memory <= 1.5x undisturbed (%.1f MB, %.2fx)",
                                      static_cast<double>(row.peak_kib) / 1024.0, peak_ratio(row, base)),
                peak_ratio(row, base) <= 1.5);
}

void genuine_behind_forgeries(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    std::mt19937_64 random(28);
    const Message genuine = message_of(random_text(random, 50000));
    std::vector<Item> forged;
    for (std::size_t v = 0; v < 50; ++v)
        forged.push_back({genuine.name, random_text(random, 60 * 1000), 0, ""});
    const std::size_t planted = put_all(scene.planter, forged, 16, 10min);
    // As the daemon puts it: its content under its own id, then its name.
    const std::size_t stored = put_all(scene.planter, {{genuine.name, genuine.content,
                                                        Kalvor::value_id_of(genuine.name), ""}}, 1, 60s);
    const std::size_t announced = put_all(scene.planter, {named(bildirim::BILDIRIM_ANAHTAR, genuine.name)}, 1, 60s);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Plan plan;
    plan.extra = {genuine.name};
    Row row = run_daemon(scene, d, "genuine_behind_forgeries (50 x 60 KB)", names_of(honest), sizes, plan);
    row.note = text_of("%zu forged values planted, content %s, name %s", planted, stored ? "stored" : "NOT stored",
                       announced ? "announced" : "NOT announced");
    report(row, base, sizes.honest);
    goals.check("genuine_behind_forgeries", "the genuine message held in cycle 1",
                !row.cycles.empty() && row.cycles[0].extra_held == 1);
}

void type4(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    std::mt19937_64 random(29);
    auto items = small_junk(random, sizes.junk_small, sizes.junk_small);
    const std::size_t junk = items.size();
    for (int i = 0; i < 8; ++i)
        items.push_back(named(bildirim::BILDIRIM_ANAHTAR, random_name(random)));
    // Names whose content stands plainly: only their type keeps them out.
    std::vector<Item> contents;
    for (const Message& message : random_messages(4, 100, 4000, 30)) {
        contents.push_back({message.name, message.content, 0, ""});
        items.push_back(named(bildirim::BILDIRIM_ANAHTAR, message.name));
    }
    const std::size_t stored = put_all(scene.planter, contents, 4, 60s);
    const std::size_t planted = put_typed_all(scene.network.dht().bootstrap_port(), items, 4, 128, 20min);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    Row row = run_daemon(scene, d, "type4 (" + std::to_string(junk) + " junk, 8 fake and 4 real names)",
                         names_of(honest), sizes);
    row.note = text_of("%zu of %zu type-4 values planted, %zu plain contents", planted, items.size(), stored);
    report(row, base, sizes.honest);
    std::size_t listed = 0;
    std::size_t fetched = 0;
    for (const Cycle& cycle : row.cycles) {
        listed += cycle.foreign_listed;
        fetched += cycle.foreign_fetches;
    }
    goals.check("type4", text_of("none of it listed or fetched (%zu roll-call lines, %zu fetches of other names)",
                                 listed, fetched),
                !row.cycles.empty() && listed == 0 && fetched == 0);
    // Reading it once would bring at least its bytes; a tenth of them is
    // what the bound leaves to noise.
    const double typed_bytes = 64.0 * static_cast<double>(junk);
    const Received got = received_against(row, base, 1, 1.0, [&](std::size_t) {
        return std::pair<double, double> {typed_bytes / 10, typed_bytes / 64 / 10};
    });
    goals.check("type4",
                text_of("nothing of it read in later cycles: received <= undisturbed + a tenth of its %.1f kB "
                        "(worst %.2f of the bound; %s)",
                        typed_bytes / 1000, got.worst, got.figures.c_str()),
                row.cycles.size() >= 2 && got.worst <= 1.0);
}

void squatter(const Sizes& sizes, const Row& base, Goals& goals)
{
    Scene scene(sizes);
    const auto held = random_messages(5, 100, 4000, 31);
    // The channel lists them: a peer of ours published them before.
    const std::size_t listed = scene.network.publish_all(held);
    std::vector<Item> squats;
    for (const Message& message : held)
        squats.push_back({message.name, "x", Kalvor::value_id_of(message.name), ""});
    const std::size_t squatted = put_all(scene.planter, squats, 5, 60s);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon(held);
    const auto period = std::chrono::seconds(BILDIRIM_HOSTILE_REPAIR_PERIOD);
    Plan plan;
    plan.run_for = 4 * period + 5s;
    plan.extra = names_of(held);
    Row row = run_daemon(scene, d, text_of("squatter (5 held names, repair every %lld s)",
                                           static_cast<long long>(period.count())),
                         names_of(honest), sizes, plan);
    // The repair spreads a period's reads over the period: its periods are
    // counted from the first such line.
    std::vector<std::size_t> per_period(3, 0);
    std::map<std::string, std::size_t> per_name;
    for (const auto& [at, text] : row.squat_lines) {
        const auto index = static_cast<std::size_t>((at - row.squat_lines.front().first) / period);
        per_period[std::min<std::size_t>(index, 2)] += 1;
        for (const Message& message : held)
            if (text.find(message.name) != std::string::npos && index == 0)
                per_name[message.name] += 1;
    }
    // A name whose content stands under another id (the peer's copy) costs
    // nothing at all; one whose content is nowhere costs one put and one
    // line, in the first period.
    std::size_t more_than_once = 0;
    for (const auto& entry : per_name)
        more_than_once += entry.second > 1 ? 1 : 0;
    row.note = text_of("%zu announced, %zu squatted; %zu cycles", listed, squatted, row.cycles.size());
    report(row, base, sizes.honest);
    goals.check("squatter",
                text_of("'hata: the value id of' lines per repair period from the first: %zu, %zu, %zu (the "
                        "third and later); at most one per name in the first (%zu of %zu names more than once), "
                        "none after",
                        per_period[0], per_period[1], per_period[2], more_than_once, held.size()),
                per_period[0] <= held.size() && more_than_once == 0 && per_period[1] == 0 && per_period[2] == 0);
}

}  // namespace

int main(int argc, char** argv)
{
    const double scale = number(argc, argv, 1, 0.1);
    Sizes sizes {};
    const auto scaled = [scale](double full, double least) {
        return static_cast<std::size_t>(std::max(least, full * scale + 0.5));
    };
    sizes.junk = scaled(2000, 1);
    sizes.small = scaled(20000, 4);
    sizes.fakes = 64;
    sizes.forged = scaled(50, 2);
    sizes.disk = scaled(3000, 20);
    sizes.disk_mb = scaled(40, 2);
    sizes.junk_small = scaled(5000, 16);
    sizes.junk_large = scaled(800, 4);
    sizes.churn = scaled(20, 1);
    sizes.fake_names = scaled(20000, 16);
    sizes.cycles = static_cast<std::size_t>(number(argc, argv, 2, 3));
    sizes.dht_nodes = static_cast<std::size_t>(number(argc, argv, 3, 24));
    sizes.honest = static_cast<std::size_t>(number(argc, argv, 4, 200));
    const std::string rows = argc > 5 ? argv[5]
                                      : "stuffing,forged,bad_names,line_feed,disk,expired,junk_small,junk_large_plain,"
                                        "skewed,churn,fake_names,genuine_behind_forgeries,type4,squatter";

    if (!enter_private_network()) {
        std::fprintf(stderr, "hostile_bench: needs root for a private network namespace\n");
        return 77;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A wedged run must not stay: SIGALRM ends it.
    ::alarm(6 * 3600);
    Arrivals counter;
    std::string why;
    if (!counter.start(why)) {
        std::fprintf(stderr, "hostile_bench: cannot count what the daemon receives: %s\n", why.c_str());
        return 1;
    }
    arrivals = &counter;
    std::printf("hostile_bench: scale %.3g, %zu cycles a row, %zu DHT nodes, %zu honest messages; "
                "J=%zu S=%zu F=%zu V=%zu D=%zu T=%zu MB K=%zu L=%zu C=%zu N=%zu; node storage limit %zu MiB each\n",
                scale, sizes.cycles, sizes.dht_nodes, sizes.honest, sizes.junk, sizes.small, sizes.fakes,
                sizes.forged, sizes.disk, sizes.disk_mb, sizes.junk_small, sizes.junk_large, sizes.churn,
                sizes.fake_names, Kalvor::kNodeStorageLimit / (1024 * 1024));
    std::fflush(stdout);

    const auto run_start = Clock::now();
    const Row base = undisturbed(sizes);
    report(base, base, sizes.honest);
    const auto wanted = [&rows](const char* name) {
        return ("," + rows + ",").find("," + std::string(name) + ",") != std::string::npos;
    };
    Goals goals;
    const auto under_100_mb = [&goals](const std::string& name, const Row& row) {
        goals.check(name, text_of("peak memory <= 100 MB (%.1f MB)", static_cast<double>(row.peak_kib) / 1024.0),
                    row.peak_kib <= 100 * 1024);
    };
    if (wanted("stuffing")) {
        const Row row = stuffing(sizes);
        const double receive_once = row.receive_once;
        report(row, base, sizes.honest);
        double worst = 0;
        for (std::size_t c = 0; c < row.cycles.size() && c < base.cycles.size(); ++c)
            worst = std::max(worst, row.cycles[c].seconds / (3 * base.cycles[c].seconds + receive_once));
        goals.check("stuffing", "every honest message held after cycle 1",
                    !row.cycles.empty() && row.cycles[0].held == sizes.honest);
        goals.check("stuffing", text_of("cycle <= 3x undisturbed + %.2f s to receive the junk once (worst %.2f of it)",
                                        receive_once, worst),
                    !row.cycles.empty() && worst <= 1.0);
        under_100_mb("stuffing", row);
    }
    for (const auto& [name, make] : std::vector<std::pair<const char*, Row (*)(const Sizes&)>> {
             {"forged", forged}, {"bad_names", bad_names}, {"line_feed", line_feed}, {"disk", disk},
             {"expired", expired}}) {
        if (!wanted(name))
            continue;
        const Row row = make(sizes);
        report(row, base, row.name.rfind("disk", 0) == 0 ? sizes.disk : sizes.honest);
        under_100_mb(name, row);
        if (std::string(name) == "forged")
            goals.check(name, text_of("peak memory <= 1.5x undisturbed (%.1f MB, %.2fx)",
                                      static_cast<double>(row.peak_kib) / 1024.0, peak_ratio(row, base)),
                        peak_ratio(row, base) <= 1.5);
    }
    for (const auto& [name, run] : std::vector<std::pair<const char*, void (*)(const Sizes&, const Row&, Goals&)>> {
             {"junk_small", junk_small}, {"junk_large_plain", junk_large_plain}, {"skewed", skewed}, {"churn", churn},
             {"fake_names", fake_names}, {"genuine_behind_forgeries", genuine_behind_forgeries}, {"type4", type4},
             {"squatter", squatter}}) {
        if (wanted(name))
            run(sizes, base, goals);
    }
    std::printf("\nsummary (%.0f s in all):\n", since(run_start));
    for (const std::string& line : goals.lines)
        std::printf("  %s\n", line.c_str());
    std::printf("all goals met: %s\n", goals.all ? "yes" : "no");
    counter.stop();
    arrivals = nullptr;
    return goals.all ? 0 : 2;
}
