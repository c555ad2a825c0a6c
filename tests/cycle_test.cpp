// SPDX-License-Identifier: GPL-3.0-or-later
// One synchronisation step as the daemon runs it, with faults the DHT can
// really produce.
#include "bildirim.h"
#include "capture.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "printed_lines.h"
#include "single_pass.h"
#include "temp_dir.h"
#include "test_messages.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

// A UDP port on loopback where nothing answers: a node bootstrapped to it
// keeps its requests queued for seconds.
class SilentPort {
public:
    SilentPort()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Regression: a channel read whose requests the runner drops unanswered used
// to throw, and before that to end the daemon. The read now ends with what
// it has (nothing), says so, and the step carries on.
TEST(SynchronisationStep, ChannelReadTheRunnerDropsEndsAndTheStepGoesOn)
{
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    ASSERT_EQ(std::system("mkdir -p mesajlar"), 0);
    SilentPort nobody;
    Kalvor::Node reader;
    Kalvor::Node writer;
    reader.run(0, "127.0.0.1", nobody.port());
    writer.run(0, "127.0.0.1", nobody.port());

    std::thread drop_requests([&] {
        std::this_thread::sleep_for(1s);
        reader.stop();
    });
    const auto [output, errors] = capture([&] { run_single_cycle(reader, writer); });
    drop_requests.join();

    EXPECT_EQ(output.rfind("aranan hash:torvek-bildirim\n", 0), 0u) << output;
    EXPECT_NE(output.find("\n" + empty_channel("torvek-bildirim")), std::string::npos) << output;
    EXPECT_EQ(errors.find("hata: "), std::string::npos) << errors;
    // The stages after the failed one still ran.
    EXPECT_TRUE(file_exists("yerel.liste.sirali"));
    EXPECT_TRUE(file_exists("besleme.liste"));
}

// A network list that cannot be written (here a directory stands in its
// place; a full disk does the same) leaves the cycle without knowing what
// the channel lists. Publishing what the store holds less that would put
// again what others keep, and each name put is ours to keep from then on:
// the cycle says so and publishes nothing, and the next one whose lists
// are whole publishes only what the channel lacks.
TEST(SynchronisationStep, ACycleWhoseNetworkListCannotBeWrittenPublishesNothing)
{
    LocalDht network {4};
    std::unique_ptr<DhtPeer> peer = network.new_peer();
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    ASSERT_EQ(::mkdir("mesajlar", 0755), 0);
    const Message listed = message_of("on the channel already, kept by a peer");
    const Message unlisted = message_of("held here alone");
    for (const Message* message : {&listed, &unlisted})
        write_file("mesajlar/" + message->name, message->content);
    ASSERT_TRUE(peer->put(listed.name, listed.content));
    ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, listed.name));
    ASSERT_EQ(::mkdir("ag.liste", 0755), 0);

    const std::string port = std::to_string(network.bootstrap_port());
    Kalvor::Node reader;
    Kalvor::Node writer;
    reader.run(0, "127.0.0.1", port);
    writer.run(0, "127.0.0.1", port);
    const auto failed = capture([&] { run_single_cycle(reader, writer); });
    EXPECT_NE(failed.errors.find("hata: arama: ag.liste could not be opened for writing"), std::string::npos)
        << failed.errors;
    EXPECT_NE(failed.output.find(bildirim::kPublishingSkippedLine), std::string::npos) << failed.output;
    EXPECT_EQ(failed.output.find("besleme yapıldı"), std::string::npos) << failed.output;

    ASSERT_EQ(::rmdir("ag.liste"), 0);
    const auto whole = capture([&] { run_single_cycle(reader, writer); });
    EXPECT_EQ(whole.output.find(bildirim::kPublishingSkippedLine), std::string::npos) << whole.output;
    EXPECT_NE(whole.output.find(unlisted.name + "\n\niçerik doğrulandı"), std::string::npos) << whole.output;
    EXPECT_EQ(whole.output.find(listed.name + "\n\niçerik doğrulandı"), std::string::npos) << "put again what a peer keeps";
    EXPECT_EQ(count_occurrences(whole.output, "<<<<dosya isim besleme yapıldı>>>>"), 1u) << whole.output;
}

}  // namespace
