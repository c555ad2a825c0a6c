// SPDX-License-Identifier: GPL-3.0-or-later
#include "publishing.h"

#include "console.h"
#include "crypto/sha2.h"
#include "message_store.h"
#include "progress.h"
#include "shared_names.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace bildirim {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// The first word of a line: leading blanks skipped, up to the next blank.
std::string first_word(const std::string& line)
{
    std::size_t begin = 0;
    while (begin < line.size() && is_blank(line[begin]))
        ++begin;
    std::size_t end = begin;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    return line.substr(begin, end - begin);
}

// The lines of an open file, one at a time. Lines end at '\n'; bytes after
// the last one form no line. A read error ends the file.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    bool next(std::string& line)
    {
        line.clear();
        for (;;) {
            for (; at_ < filled_; ++at_) {
                if (block_[at_] == '\n') {
                    ++at_;
                    return true;
                }
                line.push_back(block_[at_]);
            }
            if (ended_)
                return false;
            ssize_t got;
            do {
                got = ::read(fd_, block_, sizeof block_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                ended_ = true;
                return false;
            }
            filled_ = static_cast<std::size_t>(got);
            at_ = 0;
        }
    }

private:
    int fd_;
    char block_[16 * 1024];
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
    bool ended_ = false;
};

// One feed-list line on its way through its steps. Each step is one DHT
// operation; a line has at most one in flight.
//
// Both values carry the id of the name, so every holder of a message puts
// the same two values and the storing nodes keep one copy of each. A node
// that already holds another value under that id keeps it and still
// reports success. So the content put is read back by id, and when
// something else stands there ours is put again under an id OpenDHT draws,
// which no one can have taken. The announcement is not read back: those
// reads all go to the channel key, where OpenDHT answers them one after
// another (docs/benchmarks.md, "Announcement read-backs"); the channel read
// of this cycle has already shown which ids are taken, and an announcement
// under one of those draws its id at once.
struct Line {
    enum Step {
        Mismatch,           // content does not verify: nothing to put
        ContentPut,         // the content put is in flight
        ContentCheck,       // the read-back of the content's id
        ContentRetry,       // the content again, under a drawn id
        Announcement,       // the announcement is in flight
        Done,
    };
    std::string text;  // the line as read, for the echo
    std::string name;
    Step step = Mismatch;
    bool content_put = false;
    bool announced = false;
    bool content_taken = false;
    bool announcement_taken = false;
    // Listed by the channel but not in the store (not fetched, or not yet):
    // nothing of ours to publish, so its lines are only debug.
    bool not_held = false;
    std::size_t content_size = 0;  // bytes held while a content put is in flight
    // The outcome of the operation in flight, written under the window's lock.
    struct Outcome {
        bool ok = false;
        bool taken = false;  // a read-back: another value took the id
    };
    std::shared_ptr<Outcome> outcome;
};

// The line printed when another value took the id of `name` under `key`.
std::string taken_id_line(const std::string& key, const std::string& name)
{
    return "the value id of " + name + " under key " + key +
           " is held by other data; put under a random id";
}

class Publisher {
public:
    Publisher(Kalvor::Node& node, int fd, RecentNames& recent, const WindowSettings& settings,
              WindowStats* stats, CycleCounts* counts)
        : node_(node), reader_(fd), recent_(recent), window_(settings, node.wait_bound(), stats),
          lookahead_(16 * window_.capacity()), counts_(counts)
    {
    }

    void run()
    {
        for (;;) {
            read_ahead();
            handle_ready();
            if (lines_.empty() && at_end_)
                return;
            if (lines_.empty())
                continue;
            for (const OperationWindow::Ended& ended : window_.wait())
                advance(ended.slot);
        }
    }

private:
    Line& at(std::size_t index) { return lines_[index - first_]; }

    void read_ahead()
    {
        while (!at_end_ && lines_.size() < lookahead_ && verified_ahead_ < window_.capacity()) {
            Line line;
            if (!reader_.next(line.text)) {
                at_end_ = true;
                return;
            }
            line.name = first_word(line.text);
            const std::size_t index = first_ + lines_.size();
            Kalvor::Blob content;
            if (verified_content(line.name, content)) {
                lines_.push_back(std::move(line));
                ++verified_ahead_;
                start_content_put(index, lines_.back(), Line::ContentPut, std::move(content));
            } else {
                line.not_held = !message_file_opens(line.name);
                lines_.push_back(std::move(line));
            }
        }
    }

    // The stored content of `name` when it hashes to the name.
    static bool verified_content(const std::string& name, Kalvor::Blob& blob)
    {
        const std::string content = dosya_icerik_al(name);
        if (sha256(content.data(), content.size()) != name)
            return false;
        // Copied once, into the blob the DHT keeps until the put ends.
        blob.assign(content.begin(), content.end());
        return true;
    }

    static void begin(Line& line, Line::Step step)
    {
        line.step = step;
        line.outcome = std::make_shared<Line::Outcome>();
    }

    void start_content_put(std::size_t index, Line& line, Line::Step step, Kalvor::Blob content)
    {
        begin(line, step);
        line.content_size = content.size();
        window_.hold(static_cast<long long>(content.size()));
        const std::uint64_t id = step == Line::ContentPut ? Kalvor::value_id_of(line.name) : 0;
        put(index, line, line.name, std::move(content), id, "");
    }

    void start_announcement(std::size_t index, Line& line)
    {
        begin(line, Line::Announcement);
        std::uint64_t id = Kalvor::value_id_of(line.name);
        if (recent_.taken(id)) {
            line.announcement_taken = true;
            id = 0;
        }
        put(index, line, BILDIRIM_ANAHTAR, Kalvor::Blob(line.name.begin(), line.name.end()), id,
            Kalvor::piece_label_of(line.name));
    }

    void put(std::size_t index, Line& line, const std::string& key, Kalvor::Blob data, std::uint64_t id,
             const std::string& label)
    {
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.put_with_id(key, std::move(data), id, label, [ticket, outcome = line.outcome](bool ok) {
            ticket.update([&] { outcome->ok = ok; });
            ticket.finish();
        });
    }

    // Reads back what stands under the id of the line's name at its message
    // key: every value there must hash to the name. Our own copy may come
    // back beside the value that took the id (storing nodes differ), so one
    // other value is enough.
    void start_check(std::size_t index, Line& line)
    {
        begin(line, Line::ContentCheck);
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.get_by_id(line.name, Kalvor::value_id_of(line.name),
                        [ticket, outcome = line.outcome, name = line.name](bool ok, Kalvor::StoredValues values) {
                            bool taken = false;
                            for (const Kalvor::StoredValue& value : values)
                                taken = taken || sha256(value.data.data(), value.data.size()) != name;
                            ticket.update([&] {
                                outcome->ok = ok;
                                outcome->taken = taken;
                            });
                            ticket.finish();
                        });
    }

    // The next step of a line whose operation ended (a time-out leaves the
    // outcome false: a failure). A read-back that fails tells nothing, and
    // the put it checks stands as reported.
    void advance(std::size_t index)
    {
        Line& line = at(index);
        const Line::Outcome outcome = *line.outcome;
        switch (line.step) {
        case Line::ContentPut:
        case Line::ContentRetry:
            window_.hold(-static_cast<long long>(line.content_size));
            line.content_size = 0;
            if (!outcome.ok) {
                line.content_put = false;
                line.step = Line::Done;
            } else if (line.step == Line::ContentPut && Kalvor::value_id_of(line.name) != 0) {
                start_check(index, line);
            } else {
                content_stands(index, line);
            }
            break;
        case Line::ContentCheck:
            if (outcome.taken) {
                line.content_taken = true;
                Kalvor::Blob content;
                if (verified_content(line.name, content)) {
                    start_content_put(index, line, Line::ContentRetry, std::move(content));
                } else {
                    // The file changed since it was verified.
                    line.content_put = false;
                    line.step = Line::Done;
                }
            } else {
                content_stands(index, line);
            }
            break;
        case Line::Announcement:
            line.announced = outcome.ok;
            line.step = Line::Done;
            if (outcome.ok)
                recent_.announced(line.name);
            if (outcome.ok && counts_ != nullptr)
                ++counts_->published;
            break;
        case Line::Mismatch:
        case Line::Done:
            break;
        }
    }

    // Announced only once the content stands, so a reader that sees the
    // name finds its content.
    void content_stands(std::size_t index, Line& line)
    {
        line.content_put = true;
        start_announcement(index, line);
    }

    void handle_ready()
    {
        while (!lines_.empty() && (lines_.front().step == Line::Mismatch || lines_.front().step == Line::Done)) {
            const Line& line = lines_.front();
            print(line);
            if (line.step == Line::Done)
                --verified_ahead_;
            lines_.pop_front();
            ++first_;
            report_progress();
        }
    }

    static void print(const Line& line)
    {
        // A peer can list any number of names we do not hold (names without
        // content among them): a journal that keeps info must not fill with
        // one mismatch for each of them every cycle.
        const Priority echo = line.not_held ? Priority::debug : Priority::info;
        print_line(line.text, echo);
        print_line("", echo);
        if (line.step == Line::Mismatch) {
            print_line("içerik uyumsuz", line.not_held ? Priority::debug : Priority::notice);
            return;
        }
        print_line("içerik doğrulandı-besleme yapılıyor.");
        if (line.content_taken)
            print_hata_line(taken_id_line(line.name, line.name));
        if (!line.content_put)
            print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(std::string(line.content_put ? "1" : "0") + ":icerik besleme",
              line.content_put ? Priority::info : Priority::warning);
        if (!line.content_put) {
            print_line("<<<<dosya içerik  besleme olumsuz>>>>", Priority::warning);
            return;
        }
        print_line("<<<<dosya içerik besleme yapıldı>>>>");
        if (line.announcement_taken)
            print_hata_line(taken_id_line(BILDIRIM_ANAHTAR, line.name));
        if (!line.announced)
            print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(std::string(line.announced ? "1" : "0") + ":isim besleme",
              line.announced ? Priority::info : Priority::warning);
        print_line(line.announced ? "<<<<dosya isim besleme yapıldı>>>>" : "<<<<dosya isim besleme olumsuz>>>>",
              line.announced ? Priority::info : Priority::warning);
    }

    Kalvor::Node& node_;
    LineReader reader_;
    RecentNames& recent_;
    OperationWindow window_;
    const std::size_t lookahead_;  // lines read ahead, at most
    CycleCounts* counts_;
    std::deque<Line> lines_;       // from first_ on, in feed-list order
    std::size_t first_ = 0;        // index of lines_.front()
    std::size_t verified_ahead_ = 0;
    bool at_end_ = false;
};

}  // namespace

void besleme_yap(Kalvor::Node& node, RecentNames& recent, const WindowSettings& window, WindowStats* stats,
                 CycleCounts* counts)
{
    const int fd = ::open(BESLEME_LISTE.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    Publisher(node, fd, recent, window, stats, counts).run();
    ::close(fd);
}

void besleme_yap(Kalvor::Node& node, const WindowSettings& window, WindowStats* stats)
{
    RecentNames recent;
    besleme_yap(node, recent, window, stats);
}

}  // namespace bildirim
