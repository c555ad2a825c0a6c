// Receiving 1,000 messages in one cycle, against the bare DHT reads that
// cycle is made of, on a local network in a private network namespace.
//
// (a) one `arama` over a channel of 1,000 announcements into an empty store:
//     the channel read, 1,000 content reads, verification, atomic writes;
// (b) 1,000 bare blocking gets of the same message keys through a fresh node.
// The ratio (a)/(b) is what the receiving path adds on top of the DHT. Two
// more figures explain the difference: the one channel get (a) makes, and
// (c) the 1,000 atomic, synced writes alone.
#include "channel_search.h"
#include "message_store.h"
#include "local_dht.h"
#include "node.h"
#include "private_network.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 1000;
constexpr std::size_t kLargest = 60 * 1024;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Standard output goes to /dev/null while it lives (the cycle prints every
// message it fetches).
class SilentStdout {
public:
    SilentStdout()
    {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~SilentStdout()
    {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    SilentStdout(const SilentStdout&) = delete;
    SilentStdout& operator=(const SilentStdout&) = delete;

private:
    int saved_ = -1;
};

}  // namespace

int main()
{
    // Before any thread: every later thread shares the private loopback.
    if (!bildirim_test::enter_private_network()) {
        std::fprintf(stderr, "fetch_bench: needs root for a private network namespace\n");
        return 77;
    }
    // A wedged DHT request must not keep the run alive: SIGALRM ends it.
    ::alarm(900);

    bildirim_test::LocalDht network(10);
    const std::string port = std::to_string(network.bootstrap_port());
    auto planter = network.new_peer();

    std::mt19937_64 engine(20240601);
    std::uniform_int_distribution<std::size_t> size_of(0, kLargest);
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::size_t planted_bytes = 0, failed_puts = 0;
    const auto plant_start = Clock::now();
    for (std::size_t i = 0; i < kMessages; ++i) {
        std::string content(size_of(engine), '\0');
        for (char& c : content)
            c = static_cast<char>(engine() & 0xff);
        const std::string name = sha256(content);
        failed_puts += !planter->put(name, content);
        failed_puts += !planter->put("torvek-bildirim", name);
        planted_bytes += content.size();
        names.push_back(name);
        contents.push_back(std::move(content));
    }
    std::printf("planted %zu messages (%zu bytes) and their announcements in %.2f s, %zu failed puts\n",
                kMessages, planted_bytes, seconds_since(plant_start), failed_puts);

    bildirim_test::TempDir dir;
    bildirim_test::ScopedChdir in_dir(dir.path());
    ::mkdir("mesajlar", 0755);

    // (a) one receiving cycle.
    Kalvor::Node reader;
    reader.run(0, "127.0.0.1", port);
    std::string key = "torvek-bildirim";
    double cycle_seconds = 0;
    {
        SilentStdout quiet;
        const auto start = Clock::now();
        bildirim::arama(reader, key);
        cycle_seconds = seconds_since(start);
    }
    // Which side lost what: the channel read (lines of the network list) or
    // the content reads.
    const std::string network_list = bildirim_test::read_file("ag.liste");
    const auto listed = static_cast<std::size_t>(std::count(network_list.begin(), network_list.end(), '\n'));
    std::size_t stored = 0, verified = 0;
    for (const auto& name : bildirim_test::list_dir("mesajlar")) {
        ++stored;
        verified += sha256(bildirim_test::read_file("mesajlar/" + name)) == name;
    }

    // (b) the same message keys, read bare.
    Kalvor::Node bare;
    bare.run(0, "127.0.0.1", port);
    std::size_t got_values = 0, got_bytes = 0;
    const auto start = Clock::now();
    for (const auto& name : names) {
        for (const auto& value : bare.get(name)) {
            ++got_values;
            got_bytes += value.size();
        }
    }
    const double gets_seconds = seconds_since(start);

    // For reference: the channel read alone, the one request (a) adds.
    const auto channel_start = Clock::now();
    const std::size_t announcements = bare.get(key).size();
    const double channel_seconds = seconds_since(channel_start);

    // (c) the same writes into another empty store, without the DHT.
    if (::mkdir("ayri", 0755) != 0 || ::chdir("ayri") != 0 || ::mkdir("mesajlar", 0755) != 0) {
        std::perror("fetch_bench: second store");
        return 1;
    }
    std::size_t written = 0;
    std::string error;
    const auto write_start = Clock::now();
    for (std::size_t i = 0; i < kMessages; ++i)
        written += bildirim::mesaj_dosyasi_yaz(names[i], contents[i], error);
    const double write_seconds = seconds_since(write_start);

    std::printf("(a) one arama cycle:          %8.3f s  (%zu announcements read, %zu of %zu messages stored, "
                "%zu verified)\n",
                cycle_seconds, listed, stored, kMessages, verified);
    std::printf("(b) %zu bare blocking gets:  %8.3f s  (%zu values, %zu bytes)\n", kMessages, gets_seconds,
                got_values, got_bytes);
    std::printf("    one channel get:          %8.3f s  (%zu of %zu announcements)\n", channel_seconds,
                announcements, kMessages);
    std::printf("(c) %zu store writes alone:  %8.3f s  (%zu written)\n", kMessages, write_seconds, written);
    std::printf("ratio (a)/(b):                %8.2f\n", cycle_seconds / gets_seconds);
    std::printf("ratio (a)/((b)+(c)):          %8.2f\n", cycle_seconds / (gets_seconds + write_seconds));
    // A missing message is the DHT's loss (the next cycle fetches it); a
    // stored file that does not hash to its name is a fault.
    return stored == verified ? 0 : 1;
}
