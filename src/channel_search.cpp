// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel_search.h"

#include "channel_read.h"
#include "console.h"
#include "crypto/sha2.h"
#include "fetch_policy.h"
#include "message_store.h"
#include "progress.h"
#include "shared_names.h"

#include <deque>
#include <fstream>
#include <memory>
#include <unordered_set>
#include <unordered_map>

namespace bildirim {

namespace {

// What the read of one message key brought.
struct Found {
    bool any = false;      // some value came at all
    bool matched = false;  // one hashed to the name: `content`
    std::string content;
};

// Anyone can put anything under any key of a public DHT: only a value that
// hashes to the name is the message. A forged value stored here would count
// as present for ever and hide the real one. Each value is hashed where it
// lies; only the match is copied.
void take(Found& found, const std::string& name, const Kalvor::Blob& value)
{
    found.any = true;
    if (!found.matched && sha256(value.data(), value.size()) == name) {
        found.matched = true;
        found.content.assign(value.begin(), value.end());
    }
}

// Prints what the fetch of `name` found and stores the match; `policy`
// (if any) learns whether the write succeeded. Whether it was stored.
bool report_fetch(const std::string& name, const Found& found, FetchPolicy* policy = nullptr)
{
    if (!found.any) {
        print_line(name + " içerik arama bulunamadı!", Priority::notice);
        return false;
    }
    if (!found.matched) {
        print_line(name + " içerik uyumsuz", Priority::notice);
        return false;
    }
    std::string error;
    const bool stored = write_message_file(name, found.content, error);
    print_line(found.content, Priority::info);
    if (!stored)
        print_hata_line(name + ": message file not written: " + error);
    if (policy != nullptr) {
        if (stored)
            policy->written(name);
        else
            policy->write_failed(name);
    }
    return stored;
}

// One announcement between being read and being handled.
struct Announcement {
    enum Kind {
        Skipped,  // not a usable file name
        Present,  // its file could be opened
        Fetch,    // its content read is in flight or done
        Waiting,  // the same name's fetch ahead of it decides what it is
        Held,     // not fetched this cycle (no room above the store's
                  // reserve, or backing off after a failed write)
    };
    std::string name;
    Kind kind = Skipped;
    bool ended = false;                 // Fetch: the read is over
    std::shared_ptr<Found> found;       // Fetch: written under the window's lock
};

class Receiver {
public:
    Receiver(Kalvor::Node& node, const Kalvor::BlobList& announcements, FetchPolicy& policy,
             const WindowSettings& settings, WindowStats* stats, std::ofstream& network_list,
             CycleCounts* counts)
        : node_(node),
          announcements_(announcements),
          policy_(policy),
          window_(settings, node.wait_bound(), stats),
          lookahead_(16 * window_.capacity()),
          network_list_(network_list),
          counts_(counts)
    {
    }

    void run()
    {
        for (;;) {
            look_ahead();
            handle_ready();
            if (first_ == announcements_.size())
                return;
            for (const OperationWindow::Ended& ended : window_.wait()) {
                Announcement& a = at(ended.slot);
                a.ended = true;
                window_.hold(static_cast<long long>(a.found->content.size()));
            }
        }
    }

private:
    Announcement& at(std::size_t index) { return pending_[index - first_]; }

    // Classifies announcements ahead of the one being handled and starts
    // their fetches, as far as the window allows.
    void look_ahead()
    {
        while (next_ < announcements_.size() && pending_.size() < lookahead_ &&
               fetches_ahead_ < window_.capacity()) {
            const Kalvor::Blob& bytes = announcements_[next_];
            pending_.push_back(Announcement {});
            Announcement& a = pending_.back();
            a.name.assign(bytes.begin(), bytes.end());
            if (!is_usable_file_name(a.name))
                a.kind = Announcement::Skipped;
            else if (fetching_.count(a.name) != 0)
                a.kind = Announcement::Waiting;
            else if (message_file_opens(a.name))
                a.kind = Announcement::Present;
            else if (may_fetch(a.name))
                start_fetch(next_, a);
            else
                a.kind = Announcement::Held;
            ++next_;
        }
    }

    bool may_fetch(const std::string& name)
    {
        return !policy_.backing_off(name) && policy_.room_to_fetch(fetches_ahead_);
    }

    void start_fetch(std::size_t index, Announcement& a)
    {
        a.kind = Announcement::Fetch;
        a.found = std::make_shared<Found>();
        fetching_[a.name] = index;
        ++fetches_ahead_;
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.get(
            a.name,
            [ticket, found = a.found, name = a.name](const Kalvor::Blob& value) {
                ticket.update([&] { take(*found, name, value); });
            },
            [ticket](bool) { ticket.finish(); });
    }

    // Handles announcements in order while the first can be handled.
    void handle_ready()
    {
        while (!pending_.empty()) {
            Announcement& a = pending_.front();
            if (a.kind == Announcement::Waiting) {
                // Now that the fetch before it has been handled, the file
                // tells what the one-by-one order would have seen.
                if (message_file_opens(a.name)) {
                    a.kind = Announcement::Present;
                } else {
                    if (!window_.has_room())
                        return;
                    if (may_fetch(a.name))
                        start_fetch(first_, a);
                    else
                        a.kind = Announcement::Held;
                }
            }
            if (a.kind == Announcement::Fetch && !a.ended)
                return;
            handle(a);
            pending_.pop_front();
            ++first_;
        }
    }

    void handle(Announcement& a)
    {
        if (a.kind == Announcement::Skipped)
            return;
        network_list_ << a.name << '\n';
        print_line("bulunan_mesaj_anahtarlar:" + a.name, Priority::debug);
        if (a.kind == Announcement::Present) {
            print_line(a.name + " zaten dosya mevcut!", Priority::debug);
        } else if (a.kind == Announcement::Fetch) {
            // Content that no longer fits is dropped unprinted, as if it had
            // not been fetched.
            if (!a.found->matched || policy_.room_to_write(a.found->content.size())) {
                print_line(a.name + " Mesaj dosyası içerik oluşturulacak.", Priority::info);
                if (report_fetch(a.name, *a.found, &policy_) && counts_ != nullptr)
                    ++counts_->fetched;
            }
            window_.hold(-static_cast<long long>(a.found->content.size()));
            a.found.reset();
            --fetches_ahead_;
            const auto it = fetching_.find(a.name);
            if (it != fetching_.end() && it->second == first_)
                fetching_.erase(it);
        }
        report_progress();
    }

    Kalvor::Node& node_;
    const Kalvor::BlobList& announcements_;
    FetchPolicy& policy_;
    OperationWindow window_;
    const std::size_t lookahead_;       // announcements read ahead, at most
    std::ofstream& network_list_;
    CycleCounts* counts_;
    std::deque<Announcement> pending_;  // from first_ to next_ - 1
    std::size_t first_ = 0;             // the next to handle
    std::size_t next_ = 0;              // the next to look at
    std::size_t fetches_ahead_ = 0;     // Fetch entries in pending_
    // Name -> index of its fetch not yet handled.
    std::unordered_map<std::string, std::size_t> fetching_;
};

}  // namespace

void arama(Kalvor::Node& node, std::string& key, RecentNames& recent, FetchPolicy& policy,
           const WindowSettings& window, WindowStats* stats, CycleCounts* counts)
{
    policy.begin_cycle();
    recent.read_begins();
    Kalvor::BlobList announcements;
    std::unordered_set<std::uint64_t> taken;
    for (Kalvor::StoredValue& value : read_channel_values(node, key)) {
        const std::string name(value.data.begin(), value.data.end());
        if (value.id != Kalvor::value_id_of(name))
            taken.insert(value.id);
        announcements.push_back(std::move(value.data));
    }
    recent.set_taken_ids(std::move(taken));

    std::unordered_set<std::string> read;
    for (const Kalvor::Blob& bytes : announcements) {
        std::string name(bytes.begin(), bytes.end());
        if (is_usable_file_name(name))
            read.insert(std::move(name));
    }
    // Remembered names this read missed. Only those in the store matter:
    // the feed list could name no other for publishing. A name whose id
    // another value holds is not trusted: our announcement of it may have
    // stored nothing.
    std::vector<std::string> missed;
    for (std::string& name : recent.names())
        if (read.count(name) == 0 && !recent.taken(Kalvor::value_id_of(name)) &&
            message_file_opens(name))
            missed.push_back(std::move(name));
    for (const std::string& name : read)
        recent.seen(name);
    if (counts != nullptr)
        counts->listed = read.size();

    if (announcements.empty())
        print_line(key + " anahtar arama bulunamadı!", Priority::info);
    if (announcements.empty() && missed.empty())
        return;
    std::ofstream network_list(AMESAJ_LISTE, std::ios::binary | std::ios::trunc);
    if (!announcements.empty())
        Receiver(node, announcements, policy, window, stats, network_list, counts).run();
    for (const std::string& name : missed)
        network_list << name << '\n';
}

void arama(Kalvor::Node& node, std::string& key, RecentNames& recent, const WindowSettings& window,
           WindowStats* stats, CycleCounts* counts)
{
    FetchPolicy policy;
    arama(node, key, recent, policy, window, stats, counts);
}

void arama(Kalvor::Node& node, std::string& key, const WindowSettings& window, WindowStats* stats)
{
    RecentNames recent;
    arama(node, key, recent, window, stats);
}

void icerik_arama(Kalvor::Node& node, std::string& name)
{
    if (!is_usable_file_name(name))
        return;
    Found found;
    for (const Kalvor::Blob& candidate : node.get(name))
        take(found, name, candidate);
    report_fetch(name, found);
}

}  // namespace bildirim
