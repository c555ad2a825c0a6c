// SPDX-License-Identifier: GPL-3.0-or-later
#include "host_bench.h"

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bildirim_bench {

using namespace std::chrono_literals;

// Drives and measures whole daemons on a simulated network of hosts. Announcements are built from
// names and put through nodes with a bounded number of puts outstanding, either by one caller or
// by a group of planting hosts that can keep refreshing them from background threads. A separate
// read by label shows what a plain node can get, for comparison with a daemon. A started daemon is
// paired with a log follower, which turns its output lines into per-cycle figures and must be
// polled regularly, because times are taken when a line is read.
std::string hosts_daemon_path()
{
    return BILDIRIM_HOSTS_DAEMON_PATH;
}

std::string hosts_daemon_slow_path()
{
    return BILDIRIM_HOSTS_DAEMON_SLOW_PATH;
}

unsigned hosts_daemon_pause()
{
    return BILDIRIM_HOSTS_PAUSE;
}

unsigned hosts_daemon_slow_pause()
{
    return BILDIRIM_HOSTS_SLOW_PAUSE;
}

// One deadline covers both the waits for a free slot and the final wait. Once it passes, the
// remaining values are not put, and puts still outstanding are left out of the result even if they
// succeed later.
std::size_t plant_values(Kalvor::Node& node, const std::vector<Planted>& values, std::chrono::milliseconds timeout)
{
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t pending = 0;
        std::size_t succeeded = 0;
    };
    // Shared ownership, because a callback can arrive after the timeout has made this function
    // return; each callback keeps the mutex and counters alive.
    auto progress = std::make_shared<Progress>();
    const auto deadline = Clock::now() + timeout;
    for (const auto& value : values) {
        {
            std::unique_lock<std::mutex> lock(progress->mutex);
            if (!progress->changed.wait_until(lock, deadline, [&] { return progress->pending < 256; }))
                break;
            ++progress->pending;
        }
        node.put_with_id(value.key, Kalvor::Blob(value.data), value.id, value.label, [progress](bool ok) {
            std::lock_guard<std::mutex> lock(progress->mutex);
            --progress->pending;
            progress->succeeded += ok ? 1 : 0;
            progress->changed.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(progress->mutex);
    progress->changed.wait_until(lock, deadline, [&] { return progress->pending == 0; });
    return progress->succeeded;
}

// Id and label are derived from the name alone, so announcing the same name again yields an
// identical value.
std::vector<Planted> announcements_of(const std::string& key, const std::vector<std::string>& names)
{
    std::vector<Planted> values;
    values.reserve(names.size());
    for (const auto& name : names)
        values.push_back({key, Kalvor::Blob(name.begin(), name.end()), Kalvor::value_id_of(name),
                          Kalvor::piece_label_of(name)});
    return values;
}

std::size_t plant(Kalvor::Node& node, const std::string& key, const std::vector<std::string>& names,
                  std::chrono::milliseconds timeout)
{
    return plant_values(node, announcements_of(key, names), timeout);
}

PlantingHosts::PlantingHosts(bildirim_test::HostNetwork& network, std::size_t first, std::size_t count)
{
    for (std::size_t p = 0; p < count; ++p) {
        // The thread must be on the host before its node is created and run, so that the node's
        // sockets belong to that host.
        if (!network.enter(first + p))
            throw std::runtime_error("cannot enter a planting host");
        nodes_.push_back(std::make_unique<Kalvor::Node>());
        nodes_.back()->run(0, network.bootstrap_host(), std::to_string(bildirim_test::HostNetwork::kFirstPort));
    }
}

PlantingHosts::~PlantingHosts()
{
    stop();
}

// Blocks until every host's thread has finished. The parts are replaced without a lock while
// keep_alive() threads read them, so call this before keep_alive().
std::size_t PlantingHosts::plant(std::vector<std::vector<Planted>> parts, std::chrono::milliseconds timeout)
{
    parts_ = std::move(parts);
    // Hosts without a part get an empty one and surplus parts are dropped, so parts_[p] exists for
    // every node.
    parts_.resize(nodes_.size());
    std::vector<std::thread> planting;
    // Each thread writes only its own element, so no lock is needed; the sum is taken after the
    // joins.
    std::vector<std::size_t> stored(nodes_.size(), 0);
    for (std::size_t p = 0; p < nodes_.size(); ++p)
        planting.emplace_back([&, p] { stored[p] = plant_values(*nodes_[p], parts_[p], timeout); });
    for (auto& thread : planting)
        thread.join();
    std::size_t ok = 0;
    for (std::size_t count : stored)
        ok += count;
    return ok;
}

void PlantingHosts::keep_alive()
{
    for (std::size_t p = 0; p < nodes_.size(); ++p) {
        refreshing_.emplace_back([this, p] {
            const auto& part = parts_[p];
            constexpr std::size_t kSlices = 60;  // one every 5 s
            for (std::size_t slice = 0; !stopping_ && slice < 100000; ++slice) {
                // Sleeps 5 s in steps of 100 ms so that stop() is noticed quickly. The pause
                // starts after the previous slice's puts have finished, so slow puts stretch the
                // period.
                for (int tick = 0; tick < 50 && !stopping_; ++tick)
                    std::this_thread::sleep_for(100ms);
                if (stopping_)
                    break;
                // Multiplying before dividing makes neighbouring slices meet without gaps or
                // overlap. With 100 values, slice 0 is 0 to 1, slice 1 is 1 to 3 and slice 59 is
                // 98 to 100. Parts under 60 values leave some slices empty.
                const std::size_t from = part.size() * (slice % kSlices) / kSlices;
                const std::size_t to = part.size() * (slice % kSlices + 1) / kSlices;
                plant_values(*nodes_[p], {part.begin() + static_cast<long>(from), part.begin() + static_cast<long>(to)},
                             60s);
            }
        });
    }
}

// Joins the threads before nodes_ and parts_, which they use, can go away. A put in progress is
// waited for, up to its 60 s timeout. The flag stays set, so keep_alive() cannot be resumed
// afterwards. A second call finds no threads, which lets the destructor follow an explicit stop().
void PlantingHosts::stop()
{
    stopping_ = true;
    for (auto& thread : refreshing_)
        thread.join();
    refreshing_.clear();
}

// Adds to `gets` without resetting it, and leaves `rounds_needed` untouched if nothing is found.
Kalvor::StoredValues bare_read(Kalvor::Node& node, const std::string& key, std::size_t in_flight,
                               std::size_t& gets, double* rounds_needed)
{
    const auto start = Clock::now();
    const std::string digits = "0123456789abcdef";
    std::set<std::pair<std::uint64_t, Kalvor::Blob>> seen;
    Kalvor::StoredValues found;
    // With 0 the wait for a free slot could never succeed.
    in_flight = std::max<std::size_t>(1, in_flight);
    for (int round = 0; round < 8; ++round) {
        struct Round {
            std::mutex mutex;
            std::condition_variable changed;
            std::size_t pending = 0;
            std::vector<Kalvor::StoredValues> results;
        };
        // A new state for each round: a late answer from an earlier round lands in its own old
        // state and cannot disturb this round's count.
        auto state = std::make_shared<Round>();
        // A get that never ends holds its slot for 60 s at most.
        bool stuck = false;
        for (const char digit : digits) {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (!state->changed.wait_for(lock, 60s, [&] { return state->pending < in_flight; })) {
                stuck = true;
                break;
            }
            ++state->pending;
            // The callback takes the same mutex, so it must not be held across the call.
            lock.unlock();
            ++gets;
            node.get_labelled(key, std::string(1, digit), [state](bool, Kalvor::StoredValues values) {
                std::lock_guard<std::mutex> guard(state->mutex);
                state->results.push_back(std::move(values));
                --state->pending;
                state->changed.notify_all();
            });
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait_for(lock, 60s, [&] { return state->pending == 0; });
        std::size_t fresh = 0;
        // Still under the lock, as late gets may be appending. Values count whether or not their
        // get reported success.
        for (auto& values : state->results)
            for (auto& value : values)
                if (seen.emplace(value.id, value.data).second) {
                    // The move comes after `seen` has copied the data; the pair of id and data is
                    // what makes a value new.
                    found.push_back(std::move(value));
                    ++fresh;
                }
        if (fresh > 0 && rounds_needed)
            *rounds_needed = seconds_since(start);
        if (fresh == 0 || stuck)
            break;
    }
    return found;
}

std::size_t names_among(const Kalvor::StoredValues& values, const std::set<std::string>& among)
{
    std::set<std::string> read;
    for (const auto& value : values) {
        std::string name(value.data.begin(), value.data.end());
        if (among.count(name))
            read.insert(std::move(name));
    }
    return read.size();
}

// Empty items are skipped, so "10000,,20000" gives two sizes. An item that does not start with a
// number makes std::stoul throw.
std::vector<std::size_t> sizes_of(const std::string& list)
{
    std::vector<std::size_t> sizes;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            sizes.push_back(std::stoul(item));
    return sizes;
}

DaemonLog::DaemonLog(std::string path, pid_t pid) : path_(std::move(path)), pid_(pid) {}

void DaemonLog::poll()
{
    // The log may not exist yet; the next poll tries again.
    if (!in_.is_open()) {
        in_.open(path_, std::ios::binary);
        if (!in_.is_open())
            return;
    }
    // Reaching the end of the file last time set the stream's end and fail flags, and without
    // clearing them no later read would see the added text.
    in_.clear();
    char buffer[1 << 16];
    // The last, short read fails but still delivers bytes, hence the gcount() test.
    while (in_.read(buffer, sizeof buffer) || in_.gcount() > 0) {
        partial_.append(buffer, static_cast<std::size_t>(in_.gcount()));
        std::size_t from = 0;
        for (std::size_t end = partial_.find('\n'); end != std::string::npos;
             end = partial_.find('\n', from)) {
            line(partial_.substr(from, end - from));
            from = end + 1;
        }
        // Keeps an unfinished line for the next read: after "ab\ncd", "ab" is handled and "cd"
        // waits for its line feed.
        partial_.erase(0, from);
    }
}

void DaemonLog::line(const std::string& text)
{
    if (text.rfind("aranan hash:", 0) == 0) {
        cycles_.emplace_back();
        // Holds the raw counter at the start until the pause line turns it into a difference, so
        // the figure is meaningful only in cycles with `ended` set.
        cycles_.back().datagrams = bildirim_test::udp_datagrams_sent_by(pid_);
        started_ = Clock::now();
        return;
    }
    if (cycles_.empty())
        return;
    Cycle& cycle = cycles_.back();
    if (text.find(" sn uyuyor") != std::string::npos) {
        cycle.seconds = seconds_since(started_);
        cycle.datagrams = bildirim_test::udp_datagrams_sent_by(pid_) - cycle.datagrams;
        cycle.ended = true;
    } else if (text.rfind("bulunan_mesaj_anahtarlar:", 0) == 0) {
        if (cycle.listed++ == 0) {
            cycle.read_seconds = seconds_since(started_);
            // Relies on `datagrams` still being the starting count, so it applies before the pause
            // line.
            cycle.read_datagrams = bildirim_test::udp_datagrams_sent_by(pid_) - cycle.datagrams;
        }
    } else if (text.size() > 64 && text.compare(64, std::string::npos, " Mesaj dosyası içerik oluşturulacak.") == 0) {
        if (++cycle.fetched % 1000 == 0)
            cycle.every_thousand_fetched.push_back(seconds_since(started_));
    } else if (text == "1:isim besleme") {
        ++cycle.name_puts;
        ++cycle.name_puts_ok;
    } else if (text == "0:isim besleme") {
        ++cycle.name_puts;
    } else if (text == "1:icerik besleme") {
        // A word must stand between the number and "kept alive": "12 messages kept alive: put
        // again before expiring" adds 12.
        ++cycle.content_puts_ok;
    } else if (const std::size_t at = text.find(" kept alive: put again before expiring");
               at != std::string::npos && at > 0 && text.find(' ') < at) {
        cycle.kept_alive += static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
    } else if (text.size() > 64 && text.compare(64, std::string::npos,
                                                " content vanished from the DHT: put again with its announcement") == 0) {
        ++cycle.repaired;
        ++cycle.repaired_announced;
    } else if (text.size() > 64 && text.compare(64, std::string::npos, " content vanished from the DHT: put again") == 0) {
        ++cycle.repaired;
    } else if (text.rfind("hata:", 0) == 0 || text.rfind("err..", 0) == 0) {
        ++cycle.errors;
    }
}

std::size_t DaemonLog::ended() const
{
    std::size_t count = 0;
    for (const Cycle& cycle : cycles_)
        count += cycle.ended ? 1 : 0;
    return count;
}

HostDaemon::HostDaemon(bildirim_test::HostNetwork& network, std::size_t host, const std::string& binary,
                       const std::string& workdir)
    : log(workdir + ".log")
{
    // env -C: the daemon works in its own directory; spawn() does not chdir.
    pid = network.spawn(host, {"/usr/bin/env", "-C", workdir, binary}, log);
    cycles = std::make_unique<DaemonLog>(log, pid);
}

void start_settled(Kalvor::Node& node, bildirim_test::HostNetwork& network)
{
    node.run(0, network.bootstrap_host(), std::to_string(bildirim_test::HostNetwork::kFirstPort));
    // What the gets return is discarded and failures go unreported, so a return from here does not
    // prove that the node joined.
    Kalvor::StoredValues ignored;
    for (int i = 0; i < 3; ++i)
        node.get_values("warm-up " + std::to_string(i), ignored, 10s);
    std::this_thread::sleep_for(2s);
}

}  // namespace bildirim_bench
