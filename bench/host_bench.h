// SPDX-License-Identifier: GPL-3.0-or-later
// What the benchmarks of whole daemons on many hosts share (see
// tests/support/host_network.h): planting announcements as our daemons put
// them, the best read of a channel a bare node can make, running a daemon on
// a host of its own, and reading its output cycle by cycle.
//
// The daemon they run is built for these networks: it joins the bootstrap
// node of host 0 (10.200.0.1:4222) instead of 127.0.0.1.
#pragma once

#include "bench_util.h"
#include "host_network.h"
#include "node.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bildirim_bench {

// The daemons built for the host networks: with the tests' pause (2 s) and
// with the pause users get (50 s).
std::string hosts_daemon_path();
std::string hosts_daemon_slow_path();
// Their pauses in seconds.
unsigned hosts_daemon_pause();
unsigned hosts_daemon_slow_pause();

// Starts `node` on the calling thread's host and settles it as a
// long-running node would be: a few gets, then a pause.
void start_settled(Kalvor::Node& node, bildirim_test::HostNetwork& network);

// Puts every name under `key` as a daemon announces it (value id from the
// name, piece label), up to 256 puts outstanding; how many succeeded within
// `timeout`.
std::size_t plant(Kalvor::Node& node, const std::string& key, const std::vector<std::string>& names,
                  std::chrono::milliseconds timeout);
// One value to plant: its key, data, value id and label.
struct Planted {
    std::string key;
    Kalvor::Blob data;
    std::uint64_t id = 0;
    std::string label;
};
// Puts each value, up to 256 puts outstanding; how many succeeded within
// `timeout`.
std::size_t plant_values(Kalvor::Node& node, const std::vector<Planted>& values, std::chrono::milliseconds timeout);
// The announcements of `names` under `key`, as a daemon puts them.
std::vector<Planted> announcements_of(const std::string& key, const std::vector<std::string>& names);

// Planting hosts: one node on each of `count` hosts from `first` on, each
// with a part of what is planted, which it can keep alive as the peers that
// put it would.
class PlantingHosts {
public:
    // Leaves the calling thread on the last of these hosts.
    PlantingHosts(bildirim_test::HostNetwork& network, std::size_t first, std::size_t count);
    ~PlantingHosts();
    PlantingHosts(const PlantingHosts&) = delete;
    PlantingHosts& operator=(const PlantingHosts&) = delete;

    std::size_t size() const { return nodes_.size(); }
    // Puts part p from host p, all hosts at once (one part a host); how many
    // puts succeeded within `timeout`. The parts are kept for keep_alive().
    std::size_t plant(std::vector<std::vector<Planted>> parts, std::chrono::milliseconds timeout);
    // Until stop(): each host puts its part again in 60 slices, one every
    // 5 s, so the whole part once every 5 minutes (the same id and data only
    // refresh the stored value).
    void keep_alive();
    void stop();

private:
    std::vector<std::unique_ptr<Kalvor::Node>> nodes_;
    std::vector<std::vector<Planted>> parts_;
    std::atomic<bool> stopping_ {false};
    std::vector<std::thread> refreshing_;
};

// The best read of a channel a bare node can make: the 16 pieces by label,
// `in_flight` gets at a time, the round repeated until it brings nothing new
// (8 rounds at most). `gets` counts the gets sent; `rounds_needed`, if
// given, receives the seconds until the end of the last round that brought
// something new: the read without the round that only confirms it.
Kalvor::StoredValues bare_read(Kalvor::Node& node, const std::string& key, std::size_t in_flight,
                               std::size_t& gets, double* rounds_needed = nullptr);

// How many distinct names of `among` the values' data hold.
std::size_t names_among(const Kalvor::StoredValues& values, const std::set<std::string>& among);

// The sizes of a comma-separated list ("10000,20000"), as the benchmarks
// take them on their command line.
std::vector<std::size_t> sizes_of(const std::string& list);

// One cycle of a daemon, as its output and its host show it.
struct Cycle {
    double seconds = 0;         // from its "aranan hash:" line to its pause line
    long long datagrams = 0;    // sent from its host meanwhile
    // Until its first roll-call line, which comes once the channel is read:
    // the read's share of the cycle (0 when the cycle listed nothing).
    double read_seconds = 0;
    long long read_datagrams = 0;
    // When each 1,000th message fetched was written ("Mesaj dosyası içerik
    // oluşturulacak." lines), in seconds from the cycle's start.
    std::size_t fetched = 0;
    std::vector<double> every_thousand_fetched;
    std::size_t listed = 0;     // "bulunan_mesaj_anahtarlar:" lines (names read)
    std::size_t name_puts = 0;  // ":isim besleme" lines (names published)
    std::size_t name_puts_ok = 0;     // of them "1:isim besleme"
    std::size_t content_puts_ok = 0;  // "1:icerik besleme"
    // "<n> messages kept alive: put again before expiring": ours, content
    // and announcement put again before they expired.
    std::size_t kept_alive = 0;
    // "content vanished from the DHT: put again" lines, and of them those
    // that put the announcement as well.
    std::size_t repaired = 0;
    std::size_t repaired_announced = 0;
    std::size_t errors = 0;     // "hata:" and "err.." lines
    bool ended = false;         // its pause line was seen
};

// Follows a daemon's log as it grows and splits it into cycles: poll() reads
// what was added, timing the lines as they appear (so call it often, every
// few tens of milliseconds, for the cycle times to be exact to that).
class DaemonLog {
public:
    DaemonLog(std::string path, pid_t pid);
    void poll();
    const std::vector<Cycle>& cycles() const { return cycles_; }
    // Cycles whose pause line was seen.
    std::size_t ended() const;

private:
    void line(const std::string& text);

    std::string path_;
    pid_t pid_;
    std::ifstream in_;
    std::string partial_;
    std::vector<Cycle> cycles_;
    Clock::time_point started_;
};

// A daemon on host `host` of `network`, in work directory `workdir` (its
// store, "mesajlar", made beforehand by the caller), output to `workdir`.log.
struct HostDaemon {
    HostDaemon(bildirim_test::HostNetwork& network, std::size_t host, const std::string& binary,
               const std::string& workdir);
    pid_t pid = -1;
    std::string log;
    std::unique_ptr<DaemonLog> cycles;
};

}  // namespace bildirim_bench
