// SPDX-License-Identifier: GPL-3.0-or-later
#include "bildirim.h"

#include "channel_search.h"
#include "console.h"
#include "cycle_status.h"
#include "instance_lock.h"
#include "list_pipeline.h"
#include "message_store.h"
#include "network_watch.h"
#include "kept_file.h"
#include "node_cache.h"
#include "progress.h"
#include "publishing.h"
#include "shell_command.h"
#include "store_space.h"
#include "store_writer.h"
#include "termination.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <malloc.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bildirim {

const char* const kBootstrapService = "4222";
const char* const kPublishingSkippedLine =
    "nothing published in this cycle: the channel read or a list publishing is made from failed";

bool gonder(Kalvor::Node& node, std::string& key, std::string text)
{
    Kalvor::Blob data(text.begin(), text.end());
    return node.put(key, std::move(data), {});
}

namespace {

// A whole number of seconds from 0 to `most`, drawn at random.
unsigned drawn_seconds(unsigned most)
{
    std::random_device random;
    return most == 0 ? 0 : static_cast<unsigned>(random() % (most + 1));
}

// A stage that throws (for instance a get whose request the runner dropped)
// costs that stage only: the cycle reports it and carries on. Whether it
// ended without throwing.
template <typename Stage>
bool guarded(const char* name, Stage&& stage)
{
    bool ended_well = false;
    try {
        stage();
        ended_well = true;
    } catch (const std::exception& e) {
        print_hata_line(std::string(name) + ": " + e.what());
    } catch (...) {
        print_hata_line(std::string(name) + ": unknown error");
    }
    // A stage that ended, well or not, is progress.
    report_progress();
    return ended_well;
}

// Why "mkdir -p mesajlar" (which ended with `status` from run_shell()) left no
// store: what the shell said, and what the working directory shows now.
std::string store_error_text(int status)
{
    const std::string store = kStoreDir;
    if (status == -1)
        return "no shell could be started to create it (" + std::string(std::strerror(errno)) + ")";
    if (WIFSIGNALED(status))
        return "mkdir was killed by signal " + std::to_string(WTERMSIG(status));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 127)
        return "the shell could not run mkdir";
    struct stat info {};
    if (::stat(store.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return "a file that is not a directory is in its place";
    if (::access(".", W_OK | X_OK) != 0)
        return "the working directory cannot be written (" + std::string(std::strerror(errno)) + ")";
    return "mkdir -p " + store + " ended with status " + std::to_string(code);
}

}  // namespace

void run_cycle(Kalvor::Node& reader, Kalvor::Node& writer, ChannelMemory& memory, const CycleOptions& options)
{
    // One line a cycle in the journal: it shows the daemon cycling and
    // separates the events of one cycle from the next.
    print_line("aranan hash:" + BILDIRIM_ANAHTAR, Priority::info);
    guarded("ag_liste_temizle", [] { ag_liste_temizle(); });
    const bool read = guarded("arama", [&] {
        ReceiveOptions receiving;
        receiving.window = fetch_window_settings();
        receiving.counts = options.counts;
        receiving.writer = options.writer;
        receiving.progress = options.receiving_progress;
        receiving.read.progress = options.reading_progress;
        arama(reader, BILDIRIM_ANAHTAR, memory, receiving);
    });
    if (OTO_BESLEME) {
        const bool held_listed = guarded("yerel_liste_olustur", [] { yerel_liste_olustur(); });
        const bool network_sorted = guarded("ag_mesaj_sirala", [] { ag_mesaj_sirala(); });
        const bool feed_listed = guarded("besleme_liste_olustur", [] { besleme_liste_olustur(); });
        // The writing node makes a search for every message it checks or
        // puts (the repair alone reads each held message back once a value
        // lifetime): it is renewed as the reading node is, between cycles'
        // work, so that its gets do not slow down hour after hour.
        guarded("renew the writing node", [&] { writer.renew_when_heavy(); });
        // The feed list is what the store holds less what the channel
        // listed: made from a network list cut short, it names what others
        // keep, and each name put becomes ours to keep for ever. So a cycle
        // whose lists failed publishes nothing; the next one tries again.
        if (read && held_listed && network_sorted && feed_listed)
            guarded("besleme_yap", [&] {
                PublishOptions publishing;
                publishing.counts = options.counts;
                besleme_yap(writer, memory, publishing);
            });
        else
            print_line(kPublishingSkippedLine, Priority::warning);
        // The repair learns from the list of what the store holds which
        // messages we keep: from a list that failed it would forget them.
        if (options.repair && held_listed && network_sorted)
            guarded("repair_content", [&] {
                repair_content(writer, memory, sorted_path(YMESAJ_LISTE), sorted_path(AMESAJ_LISTE));
            });
    } else {
        print_line("otobesleme yok", Priority::info);
    }
}

std::string node_stuck_line()
{
    return "a DHT node stopped: its thread has not answered for " + std::to_string(Kalvor::kRunnerStuckAfter.count()) +
           " s (OpenDHT 2.4 loops for ever when its store is full and a count of it went wrong); ending, to be "
           "started again";
}

int run_daemon(const Settings& settings)
{
    // glibc gives each thread that allocates an arena of its own, up to
    // eight per core, and keeps what is freed in each: OpenDHT's threads,
    // the writers' and the resolver's spread the daemon's memory over
    // dozens. The daemon waits on the network, not on malloc.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    end_on_termination_signals();
    const int made = run_shell(std::string("mkdir -p ") + kStoreDir);
    if (made != 0) {
        // A daemon without a store has nothing to do: a failure, so that a
        // supervisor restarts it and a script sees it.
        print_hata_line(std::string("the message store ") + kStoreDir +
                    " could not be created: " + store_error_text(made));
        return kStoreErrorExit;
    }
    if (const int refused = lock_store(); refused != 0)
        return refused;
    // Only this daemon writes the store, and it has not started writing yet.
    remove_partial_writes();

    print_line("aranan=" + BILDIRIM_ANAHTAR + ": " + Kalvor::dht_key_text(BILDIRIM_ANAHTAR), Priority::notice);

    // The nodes known in an earlier run: the bootstrap host may be gone.
    NodeCache node_cache;
    node_cache.load();

    // Both nodes live until the process is killed; there is no stop path.
    Kalvor::Node reader;
    Kalvor::Node writer;
    try {
        reader.run(0, settings.bootstrap_host, kBootstrapService);
        writer.run(0, settings.bootstrap_host, kBootstrapService);
        node_cache.bootstrap(reader);
        node_cache.bootstrap(writer);
    } catch (const std::exception& e) {
        print_hata_line(std::string("DHT node could not start: ") + e.what());
        return 1;
    } catch (...) {
        print_hata_line("DHT node could not start: unknown error");
        return 1;
    }

    // A node whose runner never answers again is a daemon that does
    // nothing: ended as a failure, systemd starts it afresh.
    const auto end_stuck = [] {
        print_hata_line(node_stuck_line());
        end_for_failure(kNodeStuckExit);
    };
    reader.on_stuck(end_stuck);
    writer.on_stuck(end_stuck);

    notify_ready();

    // What the channel holds although a read may miss it, and what the
    // store may take, from cycle to cycle.
    ChannelMemory::Settings remembered;
    remembered.store_reserve_percent = settings.store_reserve_percent;
    remembered.repair_period = settings.repair_period;
    remembered.stand_down_spread = std::chrono::seconds(kStandDownPauses * settings.cycle_pause_seconds);
    remembered.start_spread = std::chrono::seconds(kStartSpreadPauses * settings.cycle_pause_seconds);
    ChannelMemory memory(remembered);
    // What we kept alive before a restart is ours to keep still.
    KeptFile kept_file;
    kept_file.load(memory.repair(), writer.value_lifetime());
    // Its threads write fetched messages for the daemon's life.
    StoreWriter store_writer;
    CycleOptions cycle_options;
    cycle_options.writer = &store_writer;
    NetworkWatch watch(settings.bootstrap_host, kBootstrapService, node_cache.loaded());
    for (unsigned long long cycle = 1;; ++cycle) {
        const std::size_t errors_before = stderr_lines_printed();
        guarded("network watch", [&] { watch.check(reader, writer); });
        CycleStatus status;
        status.cycle = cycle;
        status.cut_off = watch.cut_off();
        cycle_options.counts = &status.counts;
        if (has_supervisor()) {
            cycle_options.reading_progress = [cycle](const ReadProgress& progress) {
                notify_status(reading_status_text(cycle, progress));
            };
            cycle_options.receiving_progress = [cycle](const ReceiveProgress& progress) {
                notify_status(receiving_status_text(cycle, progress));
            };
        }
        run_cycle(reader, writer, memory, cycle_options);
        guarded("node cache", [&] { node_cache.save({&reader, &writer}); });
        guarded("kept file", [&] { kept_file.save(memory.repair()); });
        guarded("status", [&] {
            if (!has_supervisor())
                return;
            status.held = messages_held();
            status.nodes_known = network_contacts(reader, writer).known;
            StoreSpace space;
            if (measure_store_space(kStoreDir, memory.fetch().reserve_percent(), space).ok())
                status.free_space = size_text(space.free_blocks * space.block_size) + " free, reserve " +
                                    size_text(space.reserve_blocks * space.block_size);
            status.failures = stderr_lines_printed() - errors_before;
            notify_status(status_text(status));
        });
        // The next cycle's first line says as much; kept for debugging.
        print_line(std::to_string(settings.cycle_pause_seconds) + " sn uyuyor....................",
              Priority::debug);
        pause_between_cycles(settings.cycle_pause_seconds);
        // Once: daemons started together fall out of step (kStartSpreadPauses).
        if (cycle == 1)
            pause_between_cycles(drawn_seconds(settings.cycle_pause_seconds));
    }
}

}  // namespace bildirim
