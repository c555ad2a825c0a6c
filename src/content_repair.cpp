// SPDX-License-Identifier: GPL-3.0-or-later
#include "content_repair.h"

#include "console.h"
#include "crypto/sha2.h"
#include "list_pipeline.h"
#include "message_store.h"
#include "progress.h"
#include "shared_names.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bildirim {

namespace {

// One held name on its way through its steps; at most one DHT operation of
// it is in flight.
struct Item {
    enum Step {
        Check,         // the read by id
        ContentPut,    // the content under the id
        ContentCheck,  // its read-back
        ContentRetry,  // the content again, under a drawn id
        Announcement,
        Done,
    };
    std::string name;
    Step step = Check;
    bool vanished = false;
    bool content_put = false;
    bool content_taken = false;
    bool announce = false;  // this cycle's read did not list it
    bool announced = false;
    bool announcement_taken = false;
    std::size_t held = 0;  // content bytes held while a put is in flight
    struct Outcome {
        bool ok = false;
        bool matched = false;  // a read: some value hashes to the name
        bool other = false;    // a read: some value does not
    };
    std::shared_ptr<Outcome> outcome;
};

std::string taken_line(const std::string& key, const std::string& name)
{
    return "the value id of " + name + " under key " + key + " is held by other data; put under a random id";
}

// The stored content of `name` when it hashes to the name.
bool verified_content(const std::string& name, Kalvor::Blob& blob)
{
    const std::string content = dosya_icerik_al(name);
    if (sha256(content.data(), content.size()) != name)
        return false;
    blob.assign(content.begin(), content.end());
    return true;
}

class Repairer {
public:
    Repairer(Kalvor::Node& node, RecentNames& recent, std::vector<Item>& items, const WindowSettings& settings,
             RepairStats& stats)
        : node_(node), recent_(recent), items_(items), window_(settings, node.wait_bound(), &stats.window),
          stats_(stats)
    {
    }

    void run()
    {
        for (;;) {
            while (next_ < items_.size() && window_.has_room()) {
                start_read(next_, Item::Check);
                ++next_;
            }
            if (next_ == items_.size() && window_.in_flight() == 0)
                return;
            for (const OperationWindow::Ended& ended : window_.wait())
                advance(ended.slot);
            report_progress();
        }
    }

private:
    void begin(Item& item, Item::Step step)
    {
        item.step = step;
        item.outcome = std::make_shared<Item::Outcome>();
    }

    void start_read(std::size_t index, Item::Step step)
    {
        Item& item = items_[index];
        begin(item, step);
        if (step == Item::Check)
            ++stats_.checked;
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.get_by_id(item.name, Kalvor::value_id_of(item.name),
                        [ticket, outcome = item.outcome, name = item.name](bool ok, Kalvor::StoredValues values) {
                            bool matched = false;
                            bool other = false;
                            for (const Kalvor::StoredValue& value : values) {
                                if (sha256(value.data.data(), value.data.size()) == name)
                                    matched = true;
                                else
                                    other = true;
                            }
                            ticket.update([&] {
                                outcome->ok = ok;
                                outcome->matched = matched;
                                outcome->other = other;
                            });
                            ticket.finish();
                        });
    }

    void put(std::size_t index, const std::string& key, Kalvor::Blob data, std::uint64_t id,
             const std::string& label)
    {
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.put_with_id(key, std::move(data), id, label, [ticket, outcome = items_[index].outcome](bool ok) {
            ticket.update([&] { outcome->ok = ok; });
            ticket.finish();
        });
    }

    void start_content_put(std::size_t index, Item::Step step)
    {
        Item& item = items_[index];
        Kalvor::Blob content;
        if (!verified_content(item.name, content)) {
            // The file changed or went away: nothing of ours to put.
            item.vanished = false;
            item.step = Item::Done;
            return;
        }
        begin(item, step);
        item.held = content.size();
        window_.hold(static_cast<long long>(item.held));
        put(index, item.name, std::move(content), step == Item::ContentPut ? Kalvor::value_id_of(item.name) : 0,
            "");
    }

    void start_announcement(std::size_t index)
    {
        Item& item = items_[index];
        begin(item, Item::Announcement);
        std::uint64_t id = Kalvor::value_id_of(item.name);
        if (recent_.taken(id)) {
            item.announcement_taken = true;
            id = 0;
        }
        put(index, BILDIRIM_ANAHTAR, Kalvor::Blob(item.name.begin(), item.name.end()), id,
            Kalvor::piece_label_of(item.name));
    }

    void content_stands(std::size_t index)
    {
        Item& item = items_[index];
        item.content_put = true;
        ++stats_.put_again;
        if (item.announce)
            start_announcement(index);
        else
            item.step = Item::Done;
    }

    // A read that failed tells nothing: the name waits for its next turn.
    void advance(std::size_t index)
    {
        Item& item = items_[index];
        const Item::Outcome outcome = *item.outcome;
        switch (item.step) {
        case Item::Check:
            if (outcome.ok && !outcome.matched) {
                item.vanished = true;
                ++stats_.vanished;
                start_content_put(index, Item::ContentPut);
            } else {
                item.step = Item::Done;
            }
            break;
        case Item::ContentPut:
        case Item::ContentRetry:
            window_.hold(-static_cast<long long>(item.held));
            item.held = 0;
            if (!outcome.ok)
                item.step = Item::Done;
            else if (item.step == Item::ContentPut)
                start_read(index, Item::ContentCheck);
            else
                content_stands(index);
            break;
        case Item::ContentCheck:
            if (outcome.other) {
                item.content_taken = true;
                start_content_put(index, Item::ContentRetry);
            } else {
                content_stands(index);
            }
            break;
        case Item::Announcement:
            item.announced = outcome.ok;
            item.step = Item::Done;
            if (outcome.ok) {
                ++stats_.announced;
                recent_.announced(item.name);
            }
            break;
        case Item::Done:
            break;
        }
    }

    Kalvor::Node& node_;
    RecentNames& recent_;
    std::vector<Item>& items_;
    OperationWindow window_;
    RepairStats& stats_;
    std::size_t next_ = 0;
};

void print(const Item& item)
{
    const std::string line = item.name + " content vanished from the DHT: ";
    if (item.content_taken)
        print_hata_line(taken_line(item.name, item.name));
    if (item.announcement_taken)
        print_hata_line(taken_line(BILDIRIM_ANAHTAR, item.name));
    if (!item.content_put) {
        print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(line + "putting it again failed", Priority::warning);
    } else if (item.announce && !item.announced) {
        print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(line + "put again; putting its announcement again failed", Priority::warning);
    } else {
        print_line(line + (item.announce ? "put again with its announcement" : "put again"), Priority::notice);
    }
}

}  // namespace

ContentRepair::ContentRepair(std::chrono::seconds period)
    : period_ms_(static_cast<std::uint64_t>(std::max<long long>(1, static_cast<long long>(period.count()))) * 1000)
{
}

void ContentRepair::run(Kalvor::Node& node, RecentNames& recent, const WindowSettings& window,
                        RepairStats* stats)
{
    RepairStats own_stats;
    RepairStats& counted = stats != nullptr ? *stats : own_stats;
    const auto now = recent.now();
    if (!started_) {
        started_ = true;
        origin_ = now;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count();
    const std::uint64_t now_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;

    // A name's turn comes when the period reaches its phase, drawn from its
    // id: the first such moment after the cursor.
    std::unordered_map<std::string, std::uint64_t> due;
    {
        std::ifstream held(sorted_path(YMESAJ_LISTE), std::ios::binary);
        std::string name;
        while (std::getline(held, name)) {
            const std::uint64_t id = Kalvor::value_id_of(name);
            if (id == 0)
                continue;
            const std::uint64_t phase = id % period_ms_;
            std::uint64_t ahead = (phase + period_ms_ - cursor_ms_ % period_ms_) % period_ms_;
            if (ahead == 0)
                ahead = period_ms_;
            const std::uint64_t turn = cursor_ms_ + ahead;
            if (turn <= now_ms)
                due.emplace(name, turn);
            else if (retry_.count(name) != 0)
                due.emplace(name, cursor_ms_);
        }
    }
    retry_.clear();
    std::vector<std::pair<std::uint64_t, std::string>> listed;
    if (!due.empty()) {
        std::ifstream channel(sorted_path(AMESAJ_LISTE), std::ios::binary);
        std::string name;
        while (std::getline(channel, name)) {
            const auto entry = due.find(name);
            if (entry != due.end()) {
                listed.emplace_back(entry->second, name);
                due.erase(entry);
            }
        }
    }
    std::sort(listed.begin(), listed.end());
    if (listed.size() > kMaxChecksPerCycle) {
        // The rest wait for the next stage, first in line then.
        listed.resize(kMaxChecksPerCycle);
        cursor_ms_ = std::max(cursor_ms_, listed.back().first);
    } else {
        cursor_ms_ = now_ms;
    }
    counted.candidates += listed.size();

    std::vector<Item> items(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        items[i].name = std::move(listed[i].second);
        items[i].announce = !recent.seen_by_last_read(items[i].name);
    }
    if (items.empty())
        return;
    Repairer(node, recent, items, window, counted).run();
    for (const Item& item : items) {
        if (!item.vanished)
            continue;
        print(item);
        if (!item.content_put || (item.announce && !item.announced))
            retry_.insert(item.name);
    }
}

}  // namespace bildirim
