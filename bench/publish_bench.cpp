// Publishing cost: one besleme_yap pass over a feed list of 1,000 messages
// against the bare blocking puts it cannot avoid (each content, then each
// announcement), measured in the same run on the same local DHT. The ratio
// is what reading, verifying and printing add on top of the DHT itself.
// Stray DHT failures show on standard error as "err.. DHT operation failed.".
#include "bildirim.h"
#include "local_dht.h"
#include "node.h"
#include "private_network.h"
#include "publishing.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMessages = 1000;
constexpr std::size_t kMaxSize = 60 * 1024;
// Everything here is bounded by the DHT's own time-outs; this is the last
// resort should a put never report.
constexpr unsigned kWatchdogSeconds = 900;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Standard output goes to /dev/null for the life of the object.
class SilencedStdout {
public:
    SilencedStdout()
    {
        std::cout.flush();
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~SilencedStdout()
    {
        std::cout.flush();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    int saved_ = -1;
};

}  // namespace

int main()
{
    // Before any thread: the namespace is inherited only by later threads.
    if (!bildirim_test::enter_private_network())
        std::cerr << "note: no private network namespace (not root?); using free loopback ports\n";
    ::alarm(kWatchdogSeconds);

    bildirim_test::LocalDht network(10);
    bildirim_test::TempDir dir;
    bildirim_test::ScopedChdir in_dir(dir.path());
    if (::mkdir("mesajlar", 0755) != 0) {
        std::cerr << "cannot create the store\n";
        return 1;
    }

    std::mt19937_64 random(20240601);
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::size_t total_bytes = 0;
    std::string feed;
    for (std::size_t i = 0; i < kMessages; ++i) {
        std::string content(random() % (kMaxSize + 1), '\0');
        for (char& c : content)
            c = static_cast<char>(random() & 0xff);
        const std::string name = sha256(content);
        bildirim_test::write_file("mesajlar/" + name, content);
        feed += name + "\n";
        total_bytes += content.size();
        names.push_back(name);
        contents.push_back(std::move(content));
    }
    bildirim_test::write_file(bildirim::BESLEME_LISTE, feed);

    const std::string port = std::to_string(network.bootstrap_port());
    Kalvor::Node writer;
    Kalvor::Node reference;
    writer.run(0, "127.0.0.1", port);
    reference.run(0, "127.0.0.1", port);
    // Joined now and kept to the end: a peer that comes and goes in between
    // makes every search that meets it wait for seconds.
    const auto checker = network.new_peer();
    for (Kalvor::Node* node : {&writer, &reference})
        for (int i = 0; i < 20; ++i)
            node->put("warm-up " + std::to_string(i), Kalvor::Blob(64, 0x55), {});

    // (b) the same 2,000 values as bare blocking puts through another node,
    // once before and once after (a): their mean cancels the drift of a DHT
    // that fills up as the run goes on.
    std::size_t failed = 0;
    auto bare_puts = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kMessages; ++i) {
            if (!reference.put(names[i], Kalvor::Blob(contents[i].begin(), contents[i].end()), {}))
                ++failed;
            if (!reference.put(bildirim::BILDIRIM_ANAHTAR, Kalvor::Blob(names[i].begin(), names[i].end()), {}))
                ++failed;
        }
        return seconds_since(start);
    };

    const double before_seconds = bare_puts();
    // (a) one publishing pass, as the daemon runs it.
    const auto start = std::chrono::steady_clock::now();
    {
        SilencedStdout quiet;
        bildirim::besleme_yap(writer);
    }
    const double pass_seconds = seconds_since(start);
    const double after_seconds = bare_puts();
    const double reference_seconds = (before_seconds + after_seconds) / 2;

    // Whether everything really reached the DHT: 1,000 announcements per run.
    const std::size_t announced = checker->get(bildirim::BILDIRIM_ANAHTAR, std::chrono::seconds(60)).size();

    std::printf("messages: %zu, content bytes: %zu (mean %.0f), DHT nodes: 11 + 3\n", kMessages, total_bytes,
                static_cast<double>(total_bytes) / static_cast<double>(kMessages));
    std::printf("(a) besleme_yap pass over %zu feed lines: %.3f s (%.2f ms per message)\n", kMessages,
                pass_seconds, pass_seconds * 1000.0 / static_cast<double>(kMessages));
    std::printf("(b) %zu bare blocking puts: %.3f s before (a), %.3f s after, mean %.3f s (%.2f ms per put)\n",
                2 * kMessages, before_seconds, after_seconds, reference_seconds,
                reference_seconds * 1000.0 / static_cast<double>(2 * kMessages));
    std::printf("failed bare puts: %zu of %zu; announcements on the channel: %zu of %zu\n", failed,
                4 * kMessages, announced, 3 * kMessages);
    std::printf("ratio (a)/(b): %.3f\n", pass_seconds / reference_seconds);
    return 0;
}
