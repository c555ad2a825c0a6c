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
//
// Per cycle: honest messages held, seconds (its first line to its pause
// line) and the ratio to the undisturbed cycle of the same number, bytes on
// standard output, lines on standard error, names listed, datagrams the
// daemon's sockets dropped, free space of the store where it matters; per
// row the daemon's peak memory (VmHWM). For the stuffing row also the time
// a bare node takes to receive the junk once (18 label-filtered gets).
//
// Run as root:
//   build/test/bench/hostile_bench [scale=0.1] [cycles=3] [dht_nodes=24] [honest=200] [rows=all]
// scale multiplies J=2000, S=20000, V=50, D=3000 and T=40 (F=64 stays);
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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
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

// Puts every item through `node`, up to `in_flight` at once; how many
// succeeded within `timeout`.
std::size_t put_all(Kalvor::Node& node, const std::vector<Item>& items, std::size_t in_flight,
                    std::chrono::seconds timeout)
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
        node.put_with_id(item.key, Kalvor::Blob(item.data.begin(), item.data.end()), item.id, item.label,
                         [progress](bool ok) {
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

// --- What the daemon did, cycle by cycle ----------------------------------------

// Datagrams the kernel dropped on the sockets of process `pid` (the "drops"
// column of its net/udp and net/udp6 for its own socket inodes).
long long socket_drops(pid_t pid)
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
    long long drops = 0;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
                words.push_back(word);
            if (words.size() >= 13 && inodes.count(words[9]) != 0)
                drops += std::atoll(words.back().c_str());
        }
    }
    return drops;
}

long free_kib(const std::string& path)
{
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return -1;
    return static_cast<long>(info.f_bavail * info.f_frsize / 1024);
}

struct Cycle {
    double seconds = 0;
    double read_seconds = -1;    // from its first line to its first roll-call line: the channel read
    std::size_t held = 0;        // honest messages in the store at its pause line
    long long out_bytes = 0;     // standard output of the cycle
    std::size_t err_lines = 0;   // standard error of the cycle
    std::size_t listed = 0;      // roll-call lines: names the read brought
    std::size_t fetches = 0;     // " Mesaj dosyası içerik oluşturulacak." lines
    long long drops = 0;         // datagrams its sockets dropped
    long free = -1;              // KiB free on the store's file system
};

// Follows a daemon's standard output as it grows, timing its cycles.
class Follower {
public:
    // `offset`: the size of its standard output before it started.
    Follower(const DaemonProcess& daemon, long long offset, std::string store, std::vector<std::string> honest)
        : daemon_(daemon), out_path_(daemon.workdir() + ".stdout"), err_path_(daemon.workdir() + ".stderr"),
          store_(std::move(store)), honest_(std::move(honest)), offset_(offset)
    {
        err_lines_ = lines_in(err_path_);
        drops_ = socket_drops(daemon.pid());
    }

    // Reads what was added; false once `cycles` cycles ended or the time is up.
    void follow(std::size_t cycles, std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (done_.size() < cycles && Clock::now() < deadline && daemon_.running()) {
            poll();
            std::this_thread::sleep_for(50ms);
        }
    }

    const std::vector<Cycle>& cycles() const { return done_; }

private:
    static std::size_t lines_in(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    }

    void poll()
    {
        std::ifstream out(out_path_, std::ios::binary);
        out.seekg(offset_);
        std::string chunk((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        // Whole lines only.
        const std::size_t end = chunk.rfind('\n');
        if (end == std::string::npos)
            return;
        chunk.resize(end + 1);
        std::size_t at = 0;
        while (at < chunk.size()) {
            const std::size_t eol = chunk.find('\n', at);
            line(chunk, at, eol - at);
            offset_ += static_cast<long long>(eol + 1 - at);
            at = eol + 1;
        }
    }

    void line(const std::string& chunk, std::size_t at, std::size_t size)
    {
        const auto starts = [&](const std::string& text) { return chunk.compare(at, text.size(), text) == 0; };
        const auto ends = [&](const std::string& text) {
            return size >= text.size() && chunk.compare(at + size - text.size(), text.size(), text) == 0;
        };
        if (starts("aranan hash:")) {
            open_ = true;
            current_ = Cycle {};
            started_ = Clock::now();
            start_offset_ = offset_;
            return;
        }
        if (!open_)
            return;
        if (starts("bulunan_mesaj_anahtarlar:")) {
            if (current_.listed++ == 0)
                current_.read_seconds = since(started_);
        }
        else if (ends(" Mesaj dosyası içerik oluşturulacak."))
            ++current_.fetches;
        else if (ends(" sn uyuyor....................")) {
            current_.seconds = since(started_);
            current_.out_bytes = offset_ + static_cast<long long>(size) + 1 - start_offset_;
            current_.held = honest_.size() - missing_names(store_, honest_).size();
            const std::size_t err_lines = lines_in(err_path_);
            current_.err_lines = err_lines - err_lines_;
            err_lines_ = err_lines;
            const long long drops = socket_drops(daemon_.pid());
            current_.drops = drops - drops_;
            drops_ = drops;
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
    long long offset_ = 0;
    long long start_offset_ = 0;
    std::size_t err_lines_ = 0;
    long long drops_ = 0;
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
               const Sizes& sizes)
{
    Row row;
    row.name = name;
    const long long offset = static_cast<long long>(scene.network.output_of(index).size());
    DaemonProcess& daemon = scene.network.start_daemon(index);
    Follower follower(daemon, offset, scene.network.store(index), honest);
    follower.follow(sizes.cycles, std::chrono::seconds(120 + 120 * sizes.cycles));
    row.cycles = follower.cycles();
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
    std::printf("\n%s  (peak memory %.1f MB%s%s)\n", row.name.c_str(), static_cast<double>(row.peak_kib) / 1024.0,
                row.note.empty() ? "" : "; ", row.note.c_str());
    std::printf("  %5s %9s %9s %8s %8s %12s %9s %8s %8s %10s %10s\n", "cycle", "held", "seconds", "ratio", "read_s",
                "stdout_B", "stderr", "listed", "fetches", "drops", "free_KiB");
    for (std::size_t c = 0; c < row.cycles.size(); ++c) {
        const Cycle& cycle = row.cycles[c];
        char ratio[16] = "-";
        if (c < undisturbed.cycles.size() && undisturbed.cycles[c].seconds > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", cycle.seconds / undisturbed.cycles[c].seconds);
        char held[32];
        std::snprintf(held, sizeof held, "%zu/%zu", cycle.held, honest);
        std::printf("  %5zu %9s %9.2f %8s %8.2f %12lld %9zu %8zu %8zu %10lld %10ld\n", c + 1, held, cycle.seconds, ratio,
                    cycle.read_seconds, cycle.out_bytes, cycle.err_lines, cycle.listed, cycle.fetches, cycle.drops,
                    cycle.free);
    }
    if (row.cycles.empty())
        std::printf("  no cycle ended in time\n");
    for (const std::string& line : row.errors)
        std::printf("  stderr: %s\n", line.c_str());
    std::fflush(stdout);
}

std::vector<Message> honest_messages(const Sizes& sizes)
{
    return random_messages(sizes.honest, 0, 60 * 1024, 16);
}

Row undisturbed(const Sizes& sizes)
{
    Scene scene(sizes);
    const auto honest = honest_messages(sizes);
    scene.network.publish_all(honest);
    const std::size_t d = scene.network.prepare_daemon();
    return run_daemon(scene, d, "undisturbed", names_of(honest), sizes);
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
    sizes.cycles = static_cast<std::size_t>(number(argc, argv, 2, 3));
    sizes.dht_nodes = static_cast<std::size_t>(number(argc, argv, 3, 24));
    sizes.honest = static_cast<std::size_t>(number(argc, argv, 4, 200));
    const std::string rows = argc > 5 ? argv[5] : "stuffing,forged,bad_names,line_feed,disk,expired";

    if (!enter_private_network()) {
        std::fprintf(stderr, "hostile_bench: needs root for a private network namespace\n");
        return 77;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A wedged run must not stay: SIGALRM ends it.
    ::alarm(6 * 3600);
    std::printf("hostile_bench: scale %.3g, %zu cycles a row, %zu DHT nodes, %zu honest messages; "
                "J=%zu S=%zu F=%zu V=%zu D=%zu T=%zu MB; node storage limit %zu MiB each\n",
                scale, sizes.cycles, sizes.dht_nodes, sizes.honest, sizes.junk, sizes.small, sizes.fakes,
                sizes.forged, sizes.disk, sizes.disk_mb, Kalvor::kNodeStorageLimit / (1024 * 1024));
    std::fflush(stdout);

    const Row base = undisturbed(sizes);
    report(base, base, sizes.honest);
    const auto wanted = [&rows](const char* name) {
        return ("," + rows + ",").find("," + std::string(name) + ",") != std::string::npos;
    };
    bool goals = true;
    if (wanted("stuffing")) {
        const Row row = stuffing(sizes);
        const double receive_once = row.receive_once;
        report(row, base, sizes.honest);
        const bool all_after_first = !row.cycles.empty() && row.cycles[0].held == sizes.honest;
        double worst = 0;
        for (std::size_t c = 0; c < row.cycles.size() && c < base.cycles.size(); ++c)
            worst = std::max(worst, row.cycles[c].seconds / (3 * base.cycles[c].seconds + receive_once));
        std::printf("  goal: every honest message held after cycle 1: %s; cycle <= 3x undisturbed + %.2f s to "
                    "receive the junk once: %s (worst %.2f of it); peak memory <= 100 MB: %s\n",
                    all_after_first ? "met" : "NOT met", receive_once, worst <= 1.0 ? "met" : "NOT met", worst,
                    row.peak_kib <= 100 * 1024 ? "met" : "NOT met");
        goals = goals && all_after_first && worst <= 1.0 && row.peak_kib <= 100 * 1024;
    }
    for (const auto& [name, make] : std::vector<std::pair<const char*, Row (*)(const Sizes&)>> {
             {"forged", forged}, {"bad_names", bad_names}, {"line_feed", line_feed}, {"disk", disk},
             {"expired", expired}}) {
        if (!wanted(name))
            continue;
        const Row row = make(sizes);
        report(row, base, row.name.rfind("disk", 0) == 0 ? sizes.disk : sizes.honest);
        std::printf("  goal: peak memory <= 100 MB: %s\n", row.peak_kib <= 100 * 1024 ? "met" : "NOT met");
        goals = goals && row.peak_kib <= 100 * 1024;
    }
    std::printf("\nall goals met: %s\n", goals ? "yes" : "no");
    return goals ? 0 : 2;
}
