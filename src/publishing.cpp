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
struct Line {
    enum Step {
        Mismatch,     // content does not verify: nothing to put
        ContentPut,   // the content put is in flight
        Announcement, // the announcement is in flight
        Done,
    };
    std::string text;  // the line as read, for the echo
    std::string name;
    Step step = Mismatch;
    bool content_put = false;
    bool announced = false;
    std::size_t content_size = 0;
    // The outcome of the operation in flight, written under the window's lock.
    std::shared_ptr<bool> outcome;
};

class Publisher {
public:
    Publisher(Kalvor::Node& node, int fd, const WindowSettings& settings, WindowStats* stats)
        : node_(node), reader_(fd), window_(settings, node.wait_bound(), stats),
          lookahead_(16 * window_.capacity())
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
            std::string content = dosya_icerik_al(line.name);
            const std::size_t index = first_ + lines_.size();
            if (sha256(content.data(), content.size()) == line.name) {
                line.content_size = content.size();
                lines_.push_back(std::move(line));
                ++verified_ahead_;
                // The content is copied once, into the blob the DHT keeps
                // until the put ends; nothing else of it is held.
                window_.hold(static_cast<long long>(content.size()));
                start(index, lines_.back(), Line::ContentPut, Kalvor::Blob(content.begin(), content.end()));
            } else {
                lines_.push_back(std::move(line));
            }
        }
    }

    void start(std::size_t index, Line& line, Line::Step step, Kalvor::Blob data)
    {
        line.step = step;
        line.outcome = std::make_shared<bool>(false);
        const OperationWindow::Ticket ticket = window_.start(index);
        const std::string& key = step == Line::ContentPut ? line.name : BILDIRIM_ANAHTAR;
        node_.put(key, std::move(data), [ticket, outcome = line.outcome](bool ok) {
            ticket.update([&] { *outcome = ok; });
            ticket.finish();
        });
    }

    // The next step of a line whose operation ended (a time-out leaves the
    // outcome false: a failure).
    void advance(std::size_t index)
    {
        Line& line = at(index);
        switch (line.step) {
        case Line::ContentPut:
            line.content_put = *line.outcome;
            window_.hold(-static_cast<long long>(line.content_size));
            if (line.content_put) {
                // Announced only now, so a reader that sees the name finds
                // its content.
                start(index, line, Line::Announcement, Kalvor::Blob(line.name.begin(), line.name.end()));
            } else {
                line.step = Line::Done;
            }
            break;
        case Line::Announcement:
            line.announced = *line.outcome;
            line.step = Line::Done;
            break;
        case Line::Mismatch:
        case Line::Done:
            break;
        }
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
            ilerleme();
        }
    }

    static void print(const Line& line)
    {
        // The feed line echoed, then an empty line.
        satir(line.text, Oncelik::bilgi);
        satir("", Oncelik::bilgi);
        if (line.step == Line::Mismatch) {
            satir("içerik uyumsuz", Oncelik::duyuru);
            return;
        }
        satir("içerik doğrulandı-besleme yapılıyor.");
        if (!line.content_put)
            hata_yaz(Kalvor::DHT_HATA_SATIRI);
        satir(std::string(line.content_put ? "1" : "0") + ":icerik besleme",
              line.content_put ? Oncelik::bilgi : Oncelik::uyari);
        if (!line.content_put) {
            satir("<<<<dosya içerik  besleme olumsuz>>>>", Oncelik::uyari);
            return;
        }
        satir("<<<<dosya içerik besleme yapıldı>>>>");
        if (!line.announced)
            hata_yaz(Kalvor::DHT_HATA_SATIRI);
        satir(std::string(line.announced ? "1" : "0") + ":isim besleme",
              line.announced ? Oncelik::bilgi : Oncelik::uyari);
        satir(line.announced ? "<<<<dosya isim besleme yapıldı>>>>" : "<<<<dosya isim besleme olumsuz>>>>",
              line.announced ? Oncelik::bilgi : Oncelik::uyari);
    }

    Kalvor::Node& node_;
    LineReader reader_;
    OperationWindow window_;
    const std::size_t lookahead_;  // lines read ahead, at most
    std::deque<Line> lines_;       // from first_ on, in feed-list order
    std::size_t first_ = 0;        // index of lines_.front()
    std::size_t verified_ahead_ = 0;
    bool at_end_ = false;
};

}  // namespace

void besleme_yap(Kalvor::Node& node, const WindowSettings& window, WindowStats* stats)
{
    const int fd = ::open(BESLEME_LISTE.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    Publisher(node, fd, window, stats).run();
    ::close(fd);
}

}  // namespace bildirim
