// SPDX-License-Identifier: GPL-3.0-or-later
// Priority prefixes for systemd's journal. systemd names the stream it gave
// a service in JOURNAL_STREAM ("DEV:INO"); these tests give a real daemon
// files for standard output and error and set JOURNAL_STREAM to their
// device and inode the same way, to another stream's, or not at all.
#include "console.h"
#include "daemon_process.h"
#include "instance_lock.h"
#include "local_dht.h"
#include "local_network.h"
#include "private_network.h"
#include "shared_names.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;
using namespace std::string_literals;
using bildirim::Priority;

// --- The record format ---------------------------------------------------------

// Bytes as a reader can take them in: runs of one byte shortened, line feeds
// and zero bytes spelled out.
std::string shown(const std::string& bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t end = i;
        while (end < bytes.size() && bytes[end] == bytes[i])
            ++end;
        const std::string one = bytes[i] == '\n' ? "\\n" : bytes[i] == '\0' ? "\\0" : std::string(1, bytes[i]);
        out += end - i > 8 ? one + "{" + std::to_string(end - i) + "}" : [&] {
            std::string run;
            for (std::size_t k = i; k < end; ++k)
                run += one;
            return run;
        }();
        i = end;
    }
    return out;
}

TEST(JournalRecord, PrefixesTheLineAndEveryRecordInsideIt)
{
    const std::string run(bildirim::kJournalRecordTextMax, 'a');
    const std::string almost(bildirim::kJournalRecordTextMax - 1, 'a');
    const struct {
        std::string text;
        Priority priority;
        std::string record;
    } cases[] = {
        {"", Priority::info, "<6>\n"},
        {"aranan hash:torvek-bildirim", Priority::info, "<6>aranan hash:torvek-bildirim\n"},
        {"err.. DHT operation failed.", Priority::err, "<3>err.. DHT operation failed.\n"},
        {"0:icerik besleme", Priority::warning, "<4>0:icerik besleme\n"},
        {"x içerik uyumsuz", Priority::notice, "<5>x içerik uyumsuz\n"},
        {"bulunan_mesaj_anahtarlar:x", Priority::debug, "<7>bulunan_mesaj_anahtarlar:x\n"},
        // A text that brings a prefix of its own keeps it as text.
        {"<0>emergency", Priority::info, "<6><0>emergency\n"},
        // Every record journald will see starts with the line's own prefix.
        {"first\n<0>second", Priority::info, "<6>first\n<6><0>second\n"},
        // Content that imitates a line of ours stays at its own priority.
        {"x\nhata: forged\n<3>hata: forged", Priority::info, "<6>x\n<6>hata: forged\n<6><3>hata: forged\n"},
        {"x\r<3>y", Priority::info, "<6>x\r<3>y\n"},
        {"hata: dropped 2 values", Priority::warning, "<4>hata: dropped 2 values\n"},
        {"ends in a line feed\n", Priority::debug, "<7>ends in a line feed\n<7>\n"},
        {"\n\n", Priority::notice, "<5>\n<5>\n<5>\n"},
        {"zero\0<1>byte"s, Priority::info, "<6>zero\0<6><1>byte\n"s},
        // Long runs go on in records of their own, before journald cuts them.
        {run, Priority::info, "<6>" + run + "\n"},
        {run + "<2>", Priority::info, "<6>" + run + "\n<6><2>\n"},
        {run + "\n" + run, Priority::info, "<6>" + run + "\n<6>" + run + "\n"},
        {run + run + "b", Priority::info, "<6>" + run + "\n<6>" + run + "\n<6>b\n"},
        // ... cut where a UTF-8 character begins: "ü" stays whole.
        {almost + "üb", Priority::info, "<6>" + almost + "ü\n<6>b\n"},
        // ... but within three bytes, however the bytes run.
        {run + "\x80\x80\x80\x80\x80", Priority::info, "<6>" + run + "\x80\x80\x80\n<6>\x80\x80\n"},
    };
    for (const auto& c : cases) {
        const std::string record = bildirim::journal_record(c.text, c.priority);
        EXPECT_TRUE(record == c.record) << "text:     " << shown(c.text) << "\nrecord:   " << shown(record)
                                        << "\nexpected: " << shown(c.record);
    }
}

// Whatever a peer sends: every record the journal reads starts with the
// prefix, none is longer than the bound, and the text is all there.
TEST(JournalRecord, NoTextChoosesItsOwnPriority)
{
    std::mt19937 random(13);
    const char bytes[] = {'\n', '\0', '<', '0', '>', 'a', '\xc3', '\xbc', '\x80'};
    for (int round = 0; round < 300; ++round) {
        std::string text(std::uniform_int_distribution<std::size_t>(0, 3 * bildirim::kJournalRecordTextMax)(random),
                         'x');
        const bool sparse = round % 2 == 0;  // long runs, or separators everywhere
        for (char& c : text) {
            if (!sparse || std::uniform_int_distribution<int>(0, 999)(random) < 3)
                c = bytes[std::uniform_int_distribution<std::size_t>(0, sizeof bytes - 1)(random)];
        }
        const std::string record = bildirim::journal_record(text, Priority::info);
        ASSERT_EQ(record.back(), '\n');
        std::string recovered;
        std::size_t start = 0;
        while (start < record.size()) {
            std::size_t end = record.find_first_of("\n"s + '\0', start);
            ASSERT_NE(end, std::string::npos);
            ASSERT_EQ(record.compare(start, 3, "<6>"), 0) << "record at " << start;
            ASSERT_LE(end - start - 3, bildirim::kJournalRecordTextMax + 3);
            recovered.append(record, start + 3, end + 1 - start - 3);
            start = end + 1;
        }
        // Take out the line feeds that only cut long runs: what is left is the text.
        std::string expected = text + "\n";
        std::size_t extra = 0;
        for (std::size_t i = 0, j = 0; i < recovered.size(); ++i) {
            if (j < expected.size() && recovered[i] == expected[j]) {
                ++j;
                continue;
            }
            ASSERT_EQ(recovered[i], '\n') << "at " << i;
            ++extra;
        }
        EXPECT_EQ(recovered.size() - extra, expected.size());
    }
}

// --- Which stream is the journal -----------------------------------------------

std::string stream_id(int fd)
{
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string stream_id(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST(JournalStream, OnlyTheNamedStreamIsTheJournal)
{
    TempDir dir;
    write_file(dir / "file", "");
    const int file = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(file, &info), 0);
    const std::string dev = std::to_string(info.st_dev);
    const std::string ino = std::to_string(info.st_ino);

    EXPECT_TRUE(bildirim::is_journal_stream(stream_id(file).c_str(), file));
    EXPECT_FALSE(bildirim::is_journal_stream(stream_id(file).c_str(), pipe_ends[1]));
    EXPECT_TRUE(bildirim::is_journal_stream(stream_id(pipe_ends[1]).c_str(), pipe_ends[1]));
    EXPECT_FALSE(bildirim::is_journal_stream(stream_id(pipe_ends[1]).c_str(), file));
    EXPECT_FALSE(bildirim::is_journal_stream(nullptr, file));
    EXPECT_FALSE(bildirim::is_journal_stream(stream_id(file).c_str(), -1));
    const std::string malformed[] = {
        "", ":", dev, dev + ":", ":" + ino, " " + dev + ":" + ino, dev + ":" + ino + " ",
        dev + ":" + ino + ":0", "+" + dev + ":" + ino, dev + ":-" + ino, dev + "x:" + ino,
        std::to_string(info.st_dev + 1) + ":" + ino, dev + ":" + std::to_string(info.st_ino + 1),
        "1" + std::string(20, '0') + dev + ":" + ino,  // past 64 bits
    };
    for (const std::string& value : malformed)
        EXPECT_FALSE(bildirim::is_journal_stream(value.c_str(), file)) << value;
    ::close(file);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// --- A real daemon -----------------------------------------------------------------

// What JOURNAL_STREAM names for a daemon's run.
enum class Journal { stdout_file, stderr_file, other_stream, unset };

const char* name_of(Journal journal)
{
    switch (journal) {
    case Journal::stdout_file: return "standard output";
    case Journal::stderr_file: return "standard error";
    case Journal::other_stream: return "another stream";
    case Journal::unset: return "unset";
    }
    return "?";
}

// Starts the daemon in `work` with JOURNAL_STREAM set as `journal` says,
// to the device and inode of the very files its streams are appended to.
std::unique_ptr<DaemonProcess> start_daemon(const std::string& work, Journal journal, const TempDir& dir)
{
    write_file(work + ".stdout", "");
    write_file(work + ".stderr", "");
    write_file(dir / "another-stream", "");
    std::vector<std::string> command {"/usr/bin/env"};
    switch (journal) {
    case Journal::stdout_file: command.push_back("JOURNAL_STREAM=" + stream_id(work + ".stdout")); break;
    case Journal::stderr_file: command.push_back("JOURNAL_STREAM=" + stream_id(work + ".stderr")); break;
    case Journal::other_stream: command.push_back("JOURNAL_STREAM=" + stream_id(dir / "another-stream")); break;
    case Journal::unset: command.insert(command.end(), {"-u", "JOURNAL_STREAM"}); break;
    }
    command.push_back(loopback_daemon_path());
    return std::make_unique<DaemonProcess>(command, work);
}

// One printed line: its text, and the prefix of each record it was carried in
// (a zero byte inside the line starts a record too). No prefixes outside the
// journal.
struct Line {
    std::string text;
    std::vector<int> priorities;
};

// Every whole line of `output`. With `journal`, each record must open with a
// "<N>" prefix, which is taken off; false when one does not.
bool split_lines(const std::string& output, bool journal, std::vector<Line>& lines)
{
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        Line line;
        std::size_t record = start;
        for (;;) {
            if (journal) {
                if (end - record < 3 || output[record] != '<' || output[record + 1] < '0' ||
                    output[record + 1] > '7' || output[record + 2] != '>')
                    return false;
                line.priorities.push_back(output[record + 1] - '0');
                record += 3;
            }
            const std::size_t zero = output.find('\0', record);
            if (zero == std::string::npos || zero > end) {
                line.text.append(output, record, end - record);
                break;
            }
            line.text.append(output, record, zero + 1 - record);
            record = zero + 1;
        }
        lines.push_back(std::move(line));
    }
    return true;
}

// The scene: a message whose content brings line feeds, a zero byte and
// prefixes of its own; a name whose content nobody stored; a name with only
// a forged content; a message of the daemon's own to publish; and a file of
// its store that does not hash to its name.
struct Scene {
    Message hostile = message_of("first line\n<0>forged emergency\0<1>after a zero byte"s);
    std::string missing = message_of("content nobody stored").name;
    std::string forged = message_of("what the name promises").name;
    Message own = message_of("a message of the daemon's own\n");
    Message damaged {message_of("what the file once held").name, "what it holds now"};
};

// The priority each line of the scene must carry; nullopt for a line that
// has no business in the output at all.
std::optional<int> expected_priority(const Scene& scene, const std::string& text)
{
    const std::string pause = std::to_string(BILDIRIM_TEST_PAUSE) + " sn uyuyor....................";
    const std::map<std::string, int> exact = {
        {"aranan=torvek-bildirim: db9b60ebf4d5d1efdb40e0b7430f3e4a1ad3e536", 5},
        {"aranan hash:torvek-bildirim", 6},
        {"torvek-bildirim anahtar arama bulunamadı!", 6},
        {pause, 7},
        // The fetch with its content, line by line.
        {"first line", 6},
        {"<0>forged emergency\0<1>after a zero byte"s, 6},
        {scene.missing + " içerik arama bulunamadı!", 5},
        {scene.forged + " içerik uyumsuz", 5},
        // Publishing: the feed line echoed and an empty line, then the outcome
        // (for a name the store does not hold, all three at debug: see the
        // loop below).
        {scene.own.name, 6},
        {scene.hostile.name, 6},
        {scene.damaged.name, 6},
        {"", 6},
        {"içerik uyumsuz", 5},
        {"içerik doğrulandı-besleme yapılıyor.", 6},
        {"1:icerik besleme", 6},
        {"<<<<dosya içerik besleme yapıldı>>>>", 6},
        {"1:isim besleme", 6},
        {"<<<<dosya isim besleme yapıldı>>>>", 6},
        {"0:icerik besleme", 4},
        {"<<<<dosya içerik  besleme olumsuz>>>>", 4},
        {"0:isim besleme", 4},
        {"<<<<dosya isim besleme olumsuz>>>>", 4},
    };
    if (const auto found = exact.find(text); found != exact.end())
        return found->second;
    // The roll-call.
    for (const std::string& name : {scene.hostile.name, scene.missing, scene.forged, scene.own.name}) {
        if (text == "bulunan_mesaj_anahtarlar:" + name || text == name + " zaten dosya mevcut!")
            return 7;
        // A fetch begins (and begins again each cycle for the two that fail).
        if (text == name + " Mesaj dosyası içerik oluşturulacak.")
            return 6;
        // The repair's turn for a held name came while the test ran: the
        // peer's copy stands under an id of its own, so ours goes again.
        if (text == name + " content vanished from the DHT: put again" ||
            text == name + " content vanished from the DHT: put again with its announcement")
            return 5;
    }
    return std::nullopt;
}

class JournalDaemon : public ::testing::TestWithParam<Journal> {};

TEST_P(JournalDaemon, EveryLineCarriesItsPriorityOnlyInTheJournal)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    const Journal journal = GetParam();
    LocalDht network(4);
    const auto peer = network.new_peer();
    ASSERT_TRUE(peer->wait_connected());
    const Scene scene;
    ASSERT_TRUE(peer->put(scene.hostile.name, scene.hostile.content));
    ASSERT_TRUE(peer->put(scene.forged, "something else entirely"));
    for (const std::string& name : {scene.hostile.name, scene.missing, scene.forged})
        ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, name));

    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    fill_store(work + "/mesajlar", {scene.own, scene.damaged});
    auto daemon = start_daemon(work, journal, dir);
    const bool in_journal = journal == Journal::stdout_file;

    // Until every kind of line has been printed, then one more whole cycle.
    for (const std::string& text :
         {scene.hostile.name + " Mesaj dosyası içerik oluşturulacak.", scene.missing + " içerik arama bulunamadı!",
          scene.forged + " içerik uyumsuz", "<<<<dosya isim besleme yapıldı>>>>"s,
          in_journal ? "\n<5>içerik uyumsuz\n"s : "\n\niçerik uyumsuz\n"s,
          in_journal ? "<7>" + scene.missing + "\n<7>\n<7>içerik uyumsuz\n" : "\n" + scene.missing + "\n\niçerik uyumsuz\n",
          scene.hostile.name + " zaten dosya mevcut!"})
        ASSERT_TRUE(daemon->wait_for_output(text, 60s)) << text << "\n" << daemon->output() << daemon->errors();
    const std::string pause = " sn uyuyor....................\n";
    ASSERT_TRUE(daemon->wait_for_output(pause, 60s, count_occurrences(daemon->output(), pause) + 1));
    daemon->kill_and_wait();
    const std::string output = daemon->output();

    std::vector<Line> lines;
    ASSERT_TRUE(split_lines(output, in_journal, lines)) << "a record without a prefix:\n" << output;
    // Publishing's lines for a name the channel lists and the store lacks
    // are debug: a peer listing names without content must not fill the
    // journal every cycle.
    std::size_t unheld_lines = 0;
    for (const Line& line : lines) {
        auto priority = expected_priority(scene, line.text);
        if (line.text == scene.missing || line.text == scene.forged) {
            priority = 7;
            unheld_lines = 2;
        } else if (unheld_lines > 0) {
            --unheld_lines;
            if (line.text == "" || line.text == "içerik uyumsuz")
                priority = 7;
        }
        ASSERT_TRUE(priority.has_value()) << "unexpected line: " << line.text;
        for (const int carried : line.priorities)
            EXPECT_EQ(carried, *priority) << line.text;
    }
    // The fetched content, exactly as the peer sent it: in the journal every
    // record of it is at info, whatever prefixes it brought.
    const std::string content_lines = in_journal
        ? "<6>first line\n<6><0>forged emergency\0<6><1>after a zero byte\n"s
        : scene.hostile.content + "\n";
    EXPECT_NE(output.find(content_lines), std::string::npos) << output;
    if (!in_journal) {
        EXPECT_EQ(output.find("<6>"), std::string::npos);
    }
    // Standard error is its own stream: it holds no line of ours here.
    EXPECT_EQ(daemon->errors().find("hata:"), std::string::npos) << daemon->errors();
    EXPECT_EQ(daemon->errors().find("<3>"), std::string::npos) << daemon->errors();
}

INSTANTIATE_TEST_SUITE_P(Streams, JournalDaemon,
                         ::testing::Values(Journal::stdout_file, Journal::other_stream, Journal::unset),
                         [](const auto& param) {
                             std::string name = name_of(param.param);
                             for (char& c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

// The error lines on standard error: a second daemon refused on a locked
// store prints its one "hata:" line at err when standard error is the
// journal, and as it stands otherwise.
TEST(JournalDaemonErrors, ErrorLineIsErrOnlyWhenStandardErrorIsTheJournal)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    DaemonProcess first(loopback_daemon_path(), work);
    ASSERT_TRUE(first.wait_for_output("aranan=", 60s)) << first.errors();

    for (const Journal journal : {Journal::stderr_file, Journal::stdout_file, Journal::other_stream, Journal::unset}) {
        SCOPED_TRACE(name_of(journal));
        // The same store by another path, so that the logs are its own.
        const std::string alias = dir / ("alias-" + std::to_string(static_cast<int>(journal)));
        ASSERT_EQ(::symlink(work.c_str(), alias.c_str()), 0);
        auto second = start_daemon(alias, journal, dir);
        const auto status = second->wait_exit(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == bildirim::kStoreInUseExit);
        EXPECT_EQ(second->output(), "");
        const std::string errors = second->errors();
        ASSERT_NE(errors.find("hata: "), std::string::npos) << errors;
        const std::string line = "hata: " + errors.substr(errors.find("hata: ") + 6);
        EXPECT_EQ(count_occurrences(errors, "\n"), 1u) << errors;
        EXPECT_EQ(errors, (journal == Journal::stderr_file ? "<3>" : "") + line);
        EXPECT_NE(line.find(" store in use by another bildirim (pid " + std::to_string(first.pid()) + ")"),
                  std::string::npos)
            << errors;
    }
}

}  // namespace
