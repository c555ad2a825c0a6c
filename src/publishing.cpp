// SPDX-License-Identifier: GPL-3.0-or-later
#include "publishing.h"

#include "console.h"
#include "message_store.h"
#include "progress.h"
#include "put_sequence.h"
#include "shared_names.h"
#include "window_pipeline.h"

#include <cerrno>
#include <fcntl.h>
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

// One feed-list line: its echo, and the puts of its message when its content
// verifies (put_sequence.h).
struct Line {
    std::string text;  // the line as read, for the echo
    bool verified = false;
    // Listed by the channel but not in the store (not fetched, or not yet):
    // nothing of ours to publish, so its lines are only debug.
    bool not_held = false;
    PutSequence::Message message;

    bool done() const { return !verified || message.step == PutSequence::Step::Done; }
};

class Publisher : public NoDeadline {
public:
    Publisher(Kalvor::Node& node, int fd, ChannelMemory& memory, const PublishOptions& options)
        : reader_(fd), window_(options.window, node.wait_bound(), options.stats), puts_(node, window_, memory),
          lookahead_(16 * window_.capacity()), counts_(options.counts)
    {
    }

    void run() { run_on_window(window_, *this); }

    // The feed list is read only as far ahead as the window reaches.
    void start_more()
    {
        while (!at_end_ && lines_.size() < lookahead_ && verified_ahead_ < window_.capacity()) {
            Line line;
            if (!reader_.next(line.text)) {
                at_end_ = true;
                return;
            }
            line.message.name = first_word(line.text);
            Kalvor::Blob content;
            line.verified = verified_content(line.message.name, content);
            if (!line.verified)
                line.not_held = !message_file_opens(line.message.name);
            const std::size_t number = lines_.push(std::move(line));
            if (lines_.back().verified) {
                ++verified_ahead_;
                puts_.start(number, lines_.back().message, std::move(content));
            }
        }
    }

    void hand_on()
    {
        while (!lines_.empty() && lines_.front().done()) {
            const Line& line = lines_.front();
            print(line);
            if (line.verified) {
                --verified_ahead_;
                if (line.message.report.announced && counts_ != nullptr)
                    ++counts_->published;
            }
            lines_.pop();
            report_progress();
        }
    }

    bool finished() const { return lines_.empty() && at_end_; }

    bool ended(const std::vector<OperationWindow::Ended>& ended)
    {
        for (const OperationWindow::Ended& end : ended)
            puts_.advance(end.slot, lines_.at(end.slot).message);
        return true;
    }

private:
    static void print(const Line& line)
    {
        // A peer can list any number of names we do not hold (names without
        // content among them): a journal that keeps info must not fill with
        // one mismatch for each of them every cycle.
        const Priority echo = line.not_held ? Priority::debug : Priority::info;
        print_line(line.text, echo);
        print_line("", echo);
        if (!line.verified) {
            print_line("içerik uyumsuz", line.not_held ? Priority::debug : Priority::notice);
            return;
        }
        const std::string& name = line.message.name;
        const PutReport& report = line.message.report;
        print_line("içerik doğrulandı-besleme yapılıyor.");
        if (report.content_taken)
            print_hata_line(taken_id_line(name, name));
        if (!report.content_put)
            print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(std::string(report.content_put ? "1" : "0") + ":icerik besleme",
              report.content_put ? Priority::info : Priority::warning);
        if (!report.content_put) {
            print_line("<<<<dosya içerik  besleme olumsuz>>>>", Priority::warning);
            return;
        }
        print_line("<<<<dosya içerik besleme yapıldı>>>>");
        if (report.announcement_taken)
            print_hata_line(taken_id_line(BILDIRIM_ANAHTAR, name));
        if (!report.announced)
            print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(std::string(report.announced ? "1" : "0") + ":isim besleme",
              report.announced ? Priority::info : Priority::warning);
        print_line(report.announced ? "<<<<dosya isim besleme yapıldı>>>>" : "<<<<dosya isim besleme olumsuz>>>>",
              report.announced ? Priority::info : Priority::warning);
    }

    LineReader reader_;
    OperationWindow window_;
    PutSequence puts_;
    const std::size_t lookahead_;  // lines read ahead, at most
    CycleCounts* counts_;
    InOrderQueue<Line> lines_;     // in feed-list order
    std::size_t verified_ahead_ = 0;
    bool at_end_ = false;
};

}  // namespace

void besleme_yap(Kalvor::Node& node, ChannelMemory& memory, const PublishOptions& options)
{
    const int fd = ::open(BESLEME_LISTE.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    Publisher(node, fd, memory, options).run();
    ::close(fd);
}

}  // namespace bildirim
