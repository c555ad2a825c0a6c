// SPDX-License-Identifier: GPL-3.0-or-later
// D daemons holding the same messages for three value lifetimes, on hosts
// with addresses of their own (tests/support/host_network.h): hosts of
// three dhtnode processes each, one host per daemon (so that each host's
// datagrams are one daemon's), one reading host.
//
// Every daemon's store holds the same M messages and the channel starts
// empty. Every minute from the second on, a fresh reader on the reading
// host reads the whole channel as our daemons do and the content of 50
// names (another 50 each time); at the end (daemons stopped first) it reads
// the channel and a sample of message keys once more. Printed: values under
// the channel key (goal: about M, not daemons x M), names and contents each
// fresh reader found (goal: all), copies per message key (goal 1), per
// daemon the announcements and contents it put in its first cycle and per
// cycle after it, and network-wide the puts per message per value lifetime
// (goal: at most 2 announcements and 2 contents), the cycles that listed
// fewer than M names (goal 0), the datagrams a daemon sent a cycle, what
// the busiest DHT host received a second after the first five minutes (on
// average, per daemon, and at most in one second), and each daemon's
// requests about the channel key at the hosts it asks most (its storing
// nodes: goal at most 1 a second on average, never 500 in one second).
//
// The daemons pause 50 s between cycles, as users run them (pass `2` as the
// pause to run the build with the tests' pause instead).
//
// Run as root:
//   build/test/bench/shared_store_bench [messages=2000] [minutes=30] [pause=50] [daemons=5] [dht_hosts=12]
//                                       [nodes_per_host=3]
#include "channel_read.h"
#include "crypto/sha2.h"
#include "host_bench.h"
#include "local_network.h"
#include "private_network.h"
#include "temp_dir.h"

#include <opendht/infohash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace bildirim_bench;
using namespace std::chrono_literals;

// DHT nodes on each DHT host, unless the command line says otherwise (one
// node a host makes a host's counts one node's).
constexpr std::size_t kNodesPerHost = 3;
constexpr std::size_t kSampledKeys = 50;
const std::string kChannel = "torvek-bildirim";

// The whole channel, read on a fresh node of the calling thread's host;
// how many of `names` it found.
std::size_t read_channel(HostNetwork& network, const std::set<std::string>& names, double minute, const char* when)
{
    Kalvor::Node node;
    node.run(0, network.bootstrap_host(), std::to_string(HostNetwork::kFirstPort));
    std::this_thread::sleep_for(3s);
    bildirim::ChannelReadReport report;
    const auto start = Clock::now();
    const auto values = bildirim::read_channel_values(node, kChannel, {}, &report);
    std::map<std::string, std::size_t> per_name;
    std::size_t unlabelled = 0;
    for (const auto& value : values) {
        ++per_name[std::string(value.data.begin(), value.data.end())];
        unlabelled += value.label.empty() ? 1 : 0;
    }
    std::size_t most = 0;
    for (const auto& entry : per_name)
        most = std::max(most, entry.second);
    std::printf("  %5.1f min %-20s channel: %5zu values = %.3fx the %zu messages; %zu of them named, at most %zu "
                "values a name, %zu unlabelled; read in %.1f s, complete %s\n",
                minute, when, values.size(),
                static_cast<double>(values.size()) / static_cast<double>(names.size()), names.size(),
                names_among(values, names), most, unlabelled, seconds_since(start), report.complete ? "yes" : "no");
    return names_among(values, names);
}

// The load counted apart from the first minutes: the first cycles publish
// and read whole, and what start spreads out is done by then.
constexpr auto kSettledAfter = 5min;

// Datagrams received by each DHT host, sampled once a second.
class DhtHostLoad {
public:
    DhtHostLoad(HostNetwork& network, std::size_t hosts, std::size_t nodes_per_host, Clock::time_point settled)
        : nodes_per_host_(nodes_per_host), settled_(settled), last_at_(Clock::now())
    {
        for (std::size_t h = 0; h < hosts; ++h) {
            pids_.push_back(network.host_process(h));
            last_.push_back(udp_datagrams_received_by(pids_.back()));
            settled_total_.push_back(0);
        }
    }
    // The bench's own fresh reader is at work: its seconds are not counted.
    void pause() { paused_ = true; }
    void resume()
    {
        paused_ = false;
        skip_next_ = true;
    }
    void sample()
    {
        const auto now = Clock::now();
        if (paused_ || now - last_at_ < 1s)
            return;
        if (skip_next_) {
            // The second the reader ended in: only its counts are taken.
            skip_next_ = false;
            last_at_ = now;
            for (std::size_t h = 0; h < pids_.size(); ++h) {
                const long long count = udp_datagrams_received_by(pids_[h]);
                last_[h] = count;
                if (now >= settled_ && h < settled_base_.size() && settled_base_[h] >= 0)
                    settled_base_[h] = count;
            }
            return;
        }
        const double seconds = std::chrono::duration<double>(now - last_at_).count();
        last_at_ = now;
        for (std::size_t h = 0; h < pids_.size(); ++h) {
            const long long count = udp_datagrams_received_by(pids_[h]);
            if (count < 0 || last_[h] < 0)
                continue;
            const double rate = static_cast<double>(count - last_[h]) / seconds;
            last_[h] = count;
            peak_ = std::max(peak_, rate);
            if (now >= settled_) {
                settled_peak_ = std::max(settled_peak_, rate);
                settled_total_[h] += count - last_counted(h, count);
            }
        }
        if (now >= settled_) {
            if (counted_seconds_ == 0 && first_settled_)
                first_settled_ = false;  // the first settled sample only sets the base
            else
                counted_seconds_ += seconds;
        }
    }
    void print(std::size_t daemons) const
    {
        const double seconds = counted_seconds_;
        long long busiest = 0;
        for (const long long total : settled_total_)
            busiest = std::max(busiest, total);
        const double average = seconds > 0 ? static_cast<double>(busiest) / seconds : 0.0;
        std::printf("  DHT hosts (%zu nodes each; every datagram they received, from everyone but this bench's "
                    "fresh reader): busiest host after the first %lld minutes %.1f a second on average, %.2f per "
                    "daemon; at most %.0f in one second then, %.0f in the whole run\n",
                    nodes_per_host_, static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(kSettledAfter).count()),
                    average, average / static_cast<double>(std::max<std::size_t>(1, daemons)), settled_peak_, peak_);
    }

private:
    // The count at the first settled sample of host `h` (then the total
    // counts from there).
    long long last_counted(std::size_t h, long long count)
    {
        if (settled_base_.size() <= h)
            settled_base_.resize(pids_.size(), -1);
        if (settled_base_[h] < 0)
            settled_base_[h] = count;
        const long long base = settled_base_[h];
        settled_base_[h] = count;
        return base;
    }

    std::size_t nodes_per_host_;
    Clock::time_point settled_;
    Clock::time_point last_at_;
    std::vector<pid_t> pids_;
    std::vector<long long> last_;
    std::vector<long long> settled_total_;
    std::vector<long long> settled_base_;
    bool paused_ = false;
    bool skip_next_ = false;
    bool first_settled_ = true;
    double counted_seconds_ = 0;
    double peak_ = 0;
    double settled_peak_ = 0;
};

// The requests each daemon sends about the channel key to each other host,
// second by second: every datagram that arrives at a host from a daemon's
// address and carries the key's hash near its start (a get, list, listen,
// put or find of the key names it there). The daemons' own nodes are DHT
// nodes too, so the hosts counted are the DHT hosts and the other daemons'.
// The key's storing nodes are the hosts such requests reach most; with one
// DHT node a host, a DHT host's count is one node's (a daemon's host runs
// two). Both of a daemon's nodes share its address, as they share OpenDHT's
// per-address limit at every node.
class ChannelKeyRequests {
public:
    ChannelKeyRequests(HostNetwork& network, std::size_t dht_hosts, std::size_t daemons, std::size_t seconds,
                       Clock::time_point start)
        : dht_hosts_(dht_hosts), hosts_(dht_hosts + daemons), daemons_(daemons), seconds_(seconds), start_(start),
          hash_(dht::InfoHash::get(reinterpret_cast<const std::uint8_t*>(kChannel.data()), kChannel.size()))
    {
        counts_.assign(hosts_, std::vector<std::vector<Second>>(daemons, std::vector<Second>(seconds)));
        for (std::size_t h = 0; h < hosts_; ++h)
            threads_.emplace_back([this, &network, h] { count_on(network, h); });
    }
    ~ChannelKeyRequests() { stop(); }

    void stop()
    {
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

    // Once stopped: per daemon, the hosts its requests about the key reached
    // most (the key's storing nodes), on average after `settled`, and the
    // most one host got from it in one second, after `settled` and in the
    // whole run.
    void print(std::chrono::seconds settled, std::size_t run_seconds) const
    {
        constexpr std::size_t kStoringNodes = 8;
        const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(settled.count()), run_seconds);
        const double window = static_cast<double>(std::max<std::size_t>(1, run_seconds - from));
        double average_sum = 0;
        std::uint32_t most_settled = 0;
        std::uint32_t most_ever = 0;
        std::vector<double> host_totals(hosts_, 0);
        for (std::size_t d = 0; d < daemons_; ++d) {
            std::vector<double> totals(hosts_, 0);
            std::uint32_t peak_settled = 0;
            std::uint32_t peak = 0;
            const Second* peak_second = nullptr;
            std::size_t peak_at = 0;
            for (std::size_t h = 0; h < hosts_; ++h) {
                for (std::size_t s = 0; s < run_seconds && s < seconds_; ++s) {
                    const std::uint32_t n = total(counts_[h][d][s]);
                    if (n > peak) {
                        peak = n;
                        peak_second = &counts_[h][d][s];
                        peak_at = s;
                    }
                    if (s >= from) {
                        totals[h] += n;
                        peak_settled = std::max(peak_settled, n);
                    }
                }
                host_totals[h] += totals[h];
            }
            std::sort(totals.rbegin(), totals.rend());
            double top = 0;
            for (std::size_t i = 0; i < std::min(kStoringNodes, totals.size()); ++i)
                top += totals[i];
            const double average = top / static_cast<double>(std::min(kStoringNodes, totals.size())) / window;
            std::printf("    daemon %zu: at the %zu hosts it asked most about the key %.2f requests a second each on "
                        "average after the first %lld minutes (busiest %.2f); at most %u in one second at one host "
                        "then, %u in the whole run\n",
                        d + 1, std::min(kStoringNodes, totals.size()), average, static_cast<long long>(settled.count() / 60),
                        totals.empty() ? 0.0 : totals[0] / window, peak_settled, peak);
            if (peak_second) {
                std::printf("      its busiest second (%zu s in):", peak_at);
                for (std::size_t m = 0; m < kMethods; ++m)
                    std::printf(" %s %u", kMethodNames[m], static_cast<unsigned>((*peak_second)[m]));
                std::printf("\n");
            }
            average_sum += average;
            most_settled = std::max(most_settled, peak_settled);
            most_ever = std::max(most_ever, peak);
        }
        const double busiest = *std::max_element(host_totals.begin(), host_totals.end()) / window;
        std::printf("  requests about the channel key (datagrams from a daemon's address carrying its hash, at each "
                    "other host): %.2f a second per daemon at a storing node on average, at most %u from one daemon in "
                    "one second (%u with the first minutes; goal: at most 1 and never more than 500); the busiest "
                    "host %.1f a second from all daemons; %llu datagrams the counters missed\n",
                    daemons_ ? average_sum / static_cast<double>(daemons_) : 0.0, most_settled, most_ever, busiest,
                    static_cast<unsigned long long>(lost_.load()));
    }

private:
    void count_on(HostNetwork& network, std::size_t host)
    {
        if (!network.enter(host)) {
            std::fprintf(stderr, "shared_store_bench: cannot count on host %zu\n", host);
            return;
        }
        const int fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd < 0) {
            std::fprintf(stderr, "shared_store_bench: packet socket on host %zu: %s\n", host, std::strerror(errno));
            return;
        }
        const int one = 1;
        const int buffer = 16 * 1024 * 1024;
        const timeval slice {0, 100000};
        sock_filter first_bytes[] = {BPF_STMT(BPF_RET | BPF_K, kSnapshot)};
        const sock_fprog filter {1, first_bytes};
        ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        std::array<unsigned char, kSnapshot> packet {};
        while (!stop_) {
            const ssize_t got = ::recv(fd, packet.data(), packet.size(), 0);
            if (got > 0)
                count(host, packet.data(), static_cast<std::size_t>(got));
        }
        tpacket_stats stats {};
        socklen_t size = sizeof stats;
        if (::getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0)
            lost_ += stats.tp_drops;
        ::close(fd);
    }

    void count(std::size_t host, const unsigned char* ip, std::size_t size)
    {
        if (size < 28 || ip[0] >> 4 != 4 || ip[9] != 17 || ip[12] != 10 || ip[13] != 200 || ip[14] != 0)
            return;
        const std::size_t sender = ip[15];  // host index + 1
        if (sender <= dht_hosts_ || sender > hosts_ || sender == host + 1)
            return;
        const std::size_t payload = static_cast<std::size_t>(ip[0] & 15) * 4 + 8;
        if (payload >= size)
            return;
        const unsigned char* begin = ip + payload;
        const unsigned char* end = ip + size;
        if (std::search(begin, end, hash_.cbegin(), hash_.cend()) == end)
            return;
        const auto second = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
        if (second < seconds_) {
            auto& slot = counts_[host][sender - dht_hosts_ - 1][second][method(begin, end)];
            if (slot < UINT16_MAX)
                ++slot;
        }
    }

    // The query's method as OpenDHT packs it ("q" then its name), the last
    // slot when it is past the snapshot (a put of a large value) or absent.
    static std::size_t method(const unsigned char* begin, const unsigned char* end)
    {
        static const std::array<std::string, kMethods - 1> needles = [] {
            std::array<std::string, kMethods - 1> packed;
            for (std::size_t m = 0; m < packed.size(); ++m)
                packed[m] = std::string("\xa1q") + static_cast<char>(0xa0 | std::strlen(kMethodNames[m])) +
                            kMethodNames[m];
            return packed;
        }();
        for (std::size_t m = 0; m < needles.size(); ++m)
            if (std::search(begin, end, needles[m].begin(), needles[m].end(),
                            [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != end)
                return m;
        return kMethods - 1;
    }

    static constexpr std::size_t kMethods = 8;
    static constexpr const char* kMethodNames[kMethods] = {"get", "put", "find", "listen", "refresh", "update",
                                                           "ping", "other"};
    using Second = std::array<std::uint16_t, kMethods>;
    static std::uint32_t total(const Second& second)
    {
        std::uint32_t sum = 0;
        for (const auto n : second)
            sum += n;
        return sum;
    }

    static constexpr std::size_t kSnapshot = 512;
    std::size_t dht_hosts_;
    std::size_t hosts_;  // the DHT hosts, then the daemons'
    std::size_t daemons_;
    std::size_t seconds_;
    Clock::time_point start_;
    dht::InfoHash hash_;
    // [host][daemon][second], each host's written by its own thread only.
    std::vector<std::vector<std::vector<Second>>> counts_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_ {false};
    std::atomic<std::uint64_t> lost_ {0};
};

// Reads the message keys of `count` names from the `first`-th on (round the
// list) on a fresh node; how many held their content.
std::size_t sample_contents(HostNetwork& network, const std::vector<std::string>& names, std::size_t first,
                            std::size_t count)
{
    Kalvor::Node node;
    node.run(0, network.bootstrap_host(), std::to_string(HostNetwork::kFirstPort));
    std::this_thread::sleep_for(3s);
    std::size_t found = 0;
    for (std::size_t i = 0; i < count && !names.empty(); ++i) {
        const std::string& name = names[(first + i) % names.size()];
        Kalvor::StoredValues values;
        node.get_values(name, values, 20s);
        found += std::any_of(values.begin(), values.end(), [&](const Kalvor::StoredValue& value) {
            return sha256(value.data.data(), value.data.size()) == name;
        }) ? 1 : 0;
    }
    return found;
}

void read_message_keys(HostNetwork& network, const std::vector<std::string>& names)
{
    Kalvor::Node node;
    node.run(0, network.bootstrap_host(), std::to_string(HostNetwork::kFirstPort));
    std::this_thread::sleep_for(3s);
    std::map<std::size_t, std::size_t> keys_with;  // copies -> keys
    std::size_t failed = 0;
    const std::size_t step = std::max<std::size_t>(1, names.size() / kSampledKeys);
    std::size_t sampled = 0;
    for (std::size_t i = 0; i < names.size() && sampled < kSampledKeys; i += step, ++sampled) {
        Kalvor::StoredValues values;
        if (!node.get_values(names[i], values, 20s))
            ++failed;
        ++keys_with[values.size()];
    }
    std::printf("  message keys sampled: %zu (every %zu-th name); copies per key:", sampled, step);
    for (const auto& entry : keys_with)
        std::printf(" %zu copies: %zu keys;", entry.first, entry.second);
    std::printf(" failed reads %zu (goal: 1 copy on every key)\n", failed);
}

}  // namespace

int main(int argc, char** argv)
{
    const auto count = static_cast<std::size_t>(non_negative_argument(argc, argv, 1, 2000));
    const auto minutes = static_cast<std::size_t>(non_negative_argument(argc, argv, 2, 30));
    const auto pause = static_cast<std::size_t>(non_negative_argument(argc, argv, 3, 50));
    const auto daemons = static_cast<std::size_t>(non_negative_argument(argc, argv, 4, 5));
    const auto dht_hosts = static_cast<std::size_t>(non_negative_argument(argc, argv, 5, 12));
    const auto nodes_per_host =
        std::max<std::size_t>(1, static_cast<std::size_t>(non_negative_argument(argc, argv, 6, kNodesPerHost)));
    if (!enter_private_network()) {
        std::fprintf(stderr, "shared_store_bench: needs root for network namespaces\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool fast = pause == hosts_daemon_pause();
    const std::string binary = fast ? hosts_daemon_path() : hosts_daemon_slow_path();

    const std::size_t reader_host = dht_hosts + daemons;
    HostNetwork network(reader_host + 1, dht_hosts, nodes_per_host);
    std::printf("shared store: %zu daemons (%u s pause) holding the same %zu messages for %zu minutes; %zu hosts "
                "with DHT nodes, %zu DHT nodes, a reading host\n",
                daemons, fast ? hosts_daemon_pause() : hosts_daemon_slow_pause(), count, minutes, dht_hosts,
                network.dht_nodes());
    std::this_thread::sleep_for(3s);
    if (!network.enter(reader_host)) {
        std::fprintf(stderr, "shared_store_bench: cannot enter the reading host\n");
        return 1;
    }

    const auto messages = random_messages(count, 16, 256, 2026);
    const auto names = names_of(messages);
    const std::set<std::string> name_set(names.begin(), names.end());
    TempDir dir;
    std::vector<std::unique_ptr<HostDaemon>> running;
    for (std::size_t d = 0; d < daemons; ++d) {
        const std::string workdir = dir / ("daemon" + std::to_string(d));
        fill_store(workdir + "/mesajlar", messages);
        running.push_back(std::make_unique<HostDaemon>(network, dht_hosts + d, binary, workdir));
        if (running.back()->pid < 0) {
            std::fprintf(stderr, "shared_store_bench: cannot start a daemon\n");
            return 1;
        }
    }

    const auto start = Clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    auto next_read = start + 1min;
    std::size_t samples = 0;
    std::size_t fewest_names = count;
    std::size_t short_samples = 0;
    // From the sixth minute on: a start spreads the first publications over
    // four pauses.
    std::size_t settled_samples = 0;
    std::size_t settled_short = 0;
    std::size_t contents_sampled = 0;
    std::size_t contents_found = 0;
    std::vector<std::size_t> shown(daemons, 0);
    auto poll_all = [&] {
        for (std::size_t d = 0; d < daemons; ++d) {
            running[d]->cycles->poll();
            const auto& cycles = running[d]->cycles->cycles();
            for (; shown[d] < cycles.size() && cycles[shown[d]].ended; ++shown[d]) {
                const Cycle& c = cycles[shown[d]];
                // Quiet cycles are summed up at the end; the ones that put
                // something are worth a line.
                if (shown[d] == 0 || c.name_puts_ok || c.content_puts_ok || c.errors)
                    std::printf("  %5.1f min daemon %zu cycle %3zu: %4zu names listed, %4zu announcements and %4zu "
                                "contents put, %zu error lines, %.1f s, %lld datagrams\n",
                                seconds_since(start) / 60, d + 1, shown[d] + 1, c.listed, c.name_puts_ok,
                                c.content_puts_ok, c.errors, c.seconds, c.datagrams);
            }
        }
    };
    // What each DHT host receives, second by second: its three nodes'
    // requests and answers from everyone, an upper bound on what the
    // daemons ask of any one storing node of the channel key.
    DhtHostLoad load(network, dht_hosts, nodes_per_host, start + kSettledAfter);
    ChannelKeyRequests requests(network, dht_hosts, daemons, minutes * 60 + 600, start);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        poll_all();
        load.sample();
        // A fresh reader every minute, from the second on: every name, and
        // the content of a share of them, a different share each time.
        if (Clock::now() >= next_read && Clock::now() + 1min < end) {
            load.pause();
            // On a thread of its own, so that the daemons' logs are still
            // followed line by line: a cycle whose lines were all read at
            // once would be timed at 0 s and 0 datagrams.
            std::size_t found = 0;
            std::size_t contents = 0;
            std::atomic<bool> sampled {false};
            std::thread sampler([&] {
                if (network.enter(reader_host)) {
                    found = read_channel(network, name_set, seconds_since(start) / 60, "(daemons running)");
                    contents = sample_contents(network, names, samples * kSampledKeys, kSampledKeys);
                } else {
                    std::fprintf(stderr, "shared_store_bench: cannot enter the reading host\n");
                }
                sampled = true;
            });
            // Bounded by the reads' own bounds (a whole read, then 50 gets).
            while (!sampled) {
                std::this_thread::sleep_for(50ms);
                poll_all();
            }
            sampler.join();
            load.resume();
            std::printf("  %5.1f min a fresh reader found %zu of %zu names and %zu of %zu sampled contents\n",
                        seconds_since(start) / 60, found, count, contents, kSampledKeys);
            ++samples;
            fewest_names = std::min(fewest_names, found);
            const bool short_sample = found < count || contents < kSampledKeys;
            short_samples += short_sample ? 1 : 0;
            if (Clock::now() >= start + kSettledAfter) {
                ++settled_samples;
                settled_short += short_sample ? 1 : 0;
            }
            contents_sampled += kSampledKeys;
            contents_found += contents;
            next_read += 1min;
        }
    }
    poll_all();
    for (auto& daemon : running)
        ::kill(daemon->pid, SIGSTOP);  // the network kills them at its end
    read_channel(network, name_set, seconds_since(start) / 60, "(daemons stopped)");
    read_message_keys(network, names);

    std::printf("  fresh readers: %zu samples, %zu of them short of a name or a content (%zu of the %zu after the "
                "first %lld minutes); at fewest %zu of %zu names; %zu of %zu contents found (goal: every name and "
                "every content in every sample)\n",
                samples, short_samples, settled_short, settled_samples,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(kSettledAfter).count()),
                fewest_names, count, contents_found, contents_sampled);
    std::printf("  puts per daemon (announcements + contents; a first cycle puts up to %zu + %zu):\n", count,
                count);
    std::size_t announcements = 0;
    std::size_t contents = 0;
    std::size_t first_announcements = 0;
    std::size_t kept = 0;
    std::size_t short_cycles = 0;
    std::size_t settled_short_cycles = 0;  // from the sixth cycle on
    std::size_t counted_cycles = 0;
    long long steady_datagrams = 0;
    std::size_t steady_cycles = 0;
    for (std::size_t d = 0; d < daemons; ++d) {
        const auto& cycles = running[d]->cycles->cycles();
        std::size_t later = 0;
        std::size_t later_puts = 0;
        std::size_t most = 0;
        std::size_t errors = 0;
        for (std::size_t i = 0; i < cycles.size(); ++i) {
            if (!cycles[i].ended)
                continue;
            const Cycle& c = cycles[i];
            errors += c.errors;
            announcements += c.name_puts_ok + c.kept_alive + c.repaired_announced;
            contents += c.content_puts_ok + c.kept_alive + c.repaired;
            kept += c.kept_alive;
            if (i == 0) {
                first_announcements += c.name_puts_ok;
                continue;
            }
            ++counted_cycles;
            short_cycles += c.listed < count ? 1 : 0;
            settled_short_cycles += i >= 5 && c.listed < count ? 1 : 0;
            if (i >= 3) {
                steady_datagrams += c.datagrams;
                ++steady_cycles;
            }
            const std::size_t puts = c.name_puts_ok + c.content_puts_ok + 2 * c.kept_alive + c.repaired +
                                     c.repaired_announced;
            ++later;
            later_puts += puts;
            most = std::max(most, puts);
        }
        const Cycle first = cycles.empty() ? Cycle {} : cycles[0];
        std::printf("    daemon %zu: first cycle %zu + %zu; %zu cycles after it: %.2f puts a cycle on average, "
                    "%zu at most, %zu in all; %zu error lines\n",
                    d + 1, first.name_puts_ok, first.content_puts_ok, later,
                    later ? static_cast<double>(later_puts) / static_cast<double>(later) : 0.0, most, later_puts,
                    errors);
    }
    // Every put network-wide, per message and per value lifetime of the
    // run; the first cycles' publications apart.
    const double lifetimes = static_cast<double>(minutes) / 10.0;
    const double per = static_cast<double>(count) * lifetimes;
    std::printf("  network-wide: %zu announcements and %zu contents put (%zu of the announcements in first cycles, "
                "%zu kept alive before expiring): %.2f announcements and %.2f contents per message per lifetime, "
                "%.2f and %.2f after the first cycles (goal: at most 2 and 2)\n",
                announcements, contents, first_announcements, kept, static_cast<double>(announcements) / per,
                static_cast<double>(contents) / per,
                static_cast<double>(announcements - first_announcements) / per,
                static_cast<double>(contents - first_announcements) / per);
    std::printf("  cycles after the first: %zu, of them %zu listing fewer than %zu names, %zu from the sixth on "
                "(goal 0); from the fourth cycle on %.0f datagrams sent a cycle per daemon on average\n",
                counted_cycles, short_cycles, count, settled_short_cycles,
                steady_cycles ? static_cast<double>(steady_datagrams) / static_cast<double>(steady_cycles) : 0.0);
    load.print(daemons);
    requests.stop();
    requests.print(kSettledAfter, static_cast<std::size_t>(seconds_since(start)));
    network.leave();
    return 0;
}
