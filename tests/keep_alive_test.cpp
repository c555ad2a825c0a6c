// SPDX-License-Identifier: GPL-3.0-or-later
// What a daemon put is put again before it expires, so that a reader never
// finds it gone while the daemon runs. Real cycles against a real OpenDHT
// network on loopback; the writing node's values live 20 seconds instead of
// 10 minutes, so that expiry comes within the test.
#include "bildirim.h"
#include "capture.h"
#include "content_repair.h"
#include "kept_file.h"
#include "local_dht.h"
#include "node.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kShortLifetime {20};

bool has(const std::vector<std::string>& values, const std::string& value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A store in a fresh directory holding one message, a DHT of four nodes, a
// peer to read it, and a daemon's two nodes whose values live kShortLifetime.
struct OneMessage {
    explicit OneMessage(const std::string& text) : content(text), name(sha256(text))
    {
        EXPECT_EQ(::mkdir("mesajlar", 0755), 0);
        write_file("mesajlar/" + name, content);
    }
    void start(Kalvor::Node& reader, Kalvor::Node& writer) const
    {
        writer.shorten_value_lifetime(kShortLifetime);
        reader.run(0, "127.0.0.1", bootstrap);
        writer.run(0, "127.0.0.1", bootstrap);
    }

    LocalDht network {4};
    std::unique_ptr<DhtPeer> reader_peer = network.new_peer();
    TempDir dir;
    ScopedChdir in_dir {dir.path()};
    std::string content;
    std::string name;
    std::string bootstrap = std::to_string(network.bootstrap_port());
};

TEST(KeptAlive, WhatADaemonPutIsPutAgainBeforeItExpiresAndAReaderNeverFindsItGone)
{
    OneMessage store("kept alive by the daemon that put it\n");
    const std::string& name = store.name;
    const std::string& content = store.content;
    const std::string& bootstrap = store.bootstrap;
    auto& reader_peer = store.reader_peer;
    Kalvor::Node reader;
    Kalvor::Node writer;
    store.start(reader, writer);

    // The premise: a value put the same way and left alone is gone once its
    // lifetime is over.
    Kalvor::Node left_alone;
    left_alone.shorten_value_lifetime(kShortLifetime);
    left_alone.run(0, "127.0.0.1", bootstrap);
    const std::string lone_key = "put once and left alone";
    ASSERT_TRUE(left_alone.put_with_id(lone_key, Kalvor::Blob {'x'}, 1, "", 30s));
    const auto lone_put = Clock::now();

    bildirim::ChannelMemory memory;
    bildirim::CycleOptions options;
    bool published = false;
    bool lone_gone = false;
    std::size_t samples = 0;
    std::string output;
    const auto began = Clock::now();
    // Three and a half lifetimes, a cycle a second or so; a reader looks
    // after every cycle.
    for (int cycle = 0; cycle < 200 && Clock::now() - began < 3 * kShortLifetime + 10s; ++cycle) {
        const Printed printed = capture([&] { bildirim::run_cycle(reader, writer, memory, options); });
        output += printed.output + printed.errors;
        published = published || printed.output.find("<<<<dosya isim besleme yapıldı>>>>") != std::string::npos;
        if (!published)
            continue;
        ++samples;
        SCOPED_TRACE("sample " + std::to_string(samples) + " at " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()) +
                     " s");
        ASSERT_TRUE(has(reader_peer->get(bildirim::BILDIRIM_ANAHTAR, 10s), name)) << "the announcement was gone";
        ASSERT_TRUE(has(reader_peer->get(name, 10s), content)) << "the content was gone";
        if (Clock::now() - lone_put > kShortLifetime + 2s && !lone_gone)
            lone_gone = reader_peer->get(lone_key, 10s).empty();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(published);
    EXPECT_TRUE(lone_gone) << "a value left alone outlived its lifetime: the test proves nothing";
    EXPECT_GE(samples, 20u);
    // Putting again is one debug line a cycle; it was published once.
    EXPECT_NE(output.find("1 message kept alive: put again before expiring"), std::string::npos) << output;
    EXPECT_EQ(output.find("putting it again before it expires failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("content vanished"), std::string::npos) << output;
    std::size_t announced = 0;
    for (std::size_t at = output.find("<<<<dosya isim besleme yapıldı>>>>"); at != std::string::npos;
         at = output.find("<<<<dosya isim besleme yapıldı>>>>", at + 1))
        ++announced;
    EXPECT_EQ(announced, 1u);
}

// A restart forgets nothing of what the daemon keeps: the list it leaves in
// its working directory says what it put and when, so the restarted daemon
// puts it again in time instead of standing down for its own announcement.
// Without the list (the premise) the restarted daemon lets it expire.
class KeptAcrossARestart : public testing::TestWithParam<bool> {};

TEST_P(KeptAcrossARestart, WhatADaemonKeptBeforeARestartItKeepsAfterIt)
{
    const bool with_list = GetParam();
    OneMessage store("kept alive across a restart\n");
    const std::string published = "<<<<dosya isim besleme yapıldı>>>>";

    // The first run publishes it and leaves its list.
    {
        Kalvor::Node reader;
        Kalvor::Node writer;
        store.start(reader, writer);
        bildirim::ChannelMemory memory;
        bildirim::KeptFile list;
        std::string output;
        for (int cycle = 0; cycle < 5 && output.find(published) == std::string::npos; ++cycle)
            output += capture([&] { bildirim::run_cycle(reader, writer, memory, {}); }).output;
        ASSERT_NE(output.find(published), std::string::npos) << output;
        list.save(memory.repair());
    }
    if (!with_list) {
        ASSERT_EQ(::unlink(bildirim::kKeptFile), 0);
    }

    // The restarted daemon: new nodes, a new memory.
    Kalvor::Node reader;
    Kalvor::Node writer;
    store.start(reader, writer);
    bildirim::ChannelMemory memory;
    bildirim::KeptFile list;
    list.load(memory.repair(), writer.value_lifetime());
    std::string output;
    bool gone = false;
    const auto began = Clock::now();
    for (int cycle = 0; cycle < 200 && !gone && Clock::now() - began < 2 * kShortLifetime + 10s; ++cycle) {
        output += capture([&] { bildirim::run_cycle(reader, writer, memory, {}); }).output;
        gone = !has(store.reader_peer->get(bildirim::BILDIRIM_ANAHTAR, 10s), store.name);
        std::this_thread::sleep_for(500ms);
    }
    if (!with_list) {
        EXPECT_TRUE(gone) << "without its list the restarted daemon kept it alive: the test proves nothing";
        return;
    }
    EXPECT_FALSE(gone) << "a reader found the announcement gone after the restart\n" << output;
    EXPECT_NE(output.find("1 message kept alive: put again before expiring"), std::string::npos) << output;
    EXPECT_EQ(output.find(published), std::string::npos) << "published again rather than kept\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Restart, KeptAcrossARestart, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "WithItsList" : "WithoutItsList";
                         });

}  // namespace
