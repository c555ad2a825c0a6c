// SPDX-License-Identifier: GPL-3.0-or-later
#include "content_repair.h"

#include "channel_memory.h"
#include "console.h"
#include "crypto/sha2.h"
#include "progress.h"
#include "put_sequence.h"
#include "shared_names.h"
#include "window_pipeline.h"

#include <fstream>
#include <memory>

namespace bildirim {

namespace {

// One held name: first read back by its id, then, when its content
// vanished, put again. A name whose copy the put sequence moved to an id of
// its own is read there first, and by its own id only when that copy is
// gone.
struct Item {
    bool keeping = false;   // ours, put again before it expires, unread
    bool checking = true;   // a read by id is in flight
    bool moved = false;     // that read is of the id our copy was moved to
    bool searched = false;  // that read is of the whole key (its own id is taken)
    bool vanished = false;
    struct Outcome {
        bool ok = false;
        bool matched = false;  // some value hashes to the name
        bool taken = false;    // a value that does not stood under the id read
        std::uint64_t found_at = 0;  // where the content stood, when the whole key was read
    };
    std::shared_ptr<Outcome> check;
    PutSequence::Message message;  // `announce`: this cycle's read did not list it
};

class Repairer : public NoDeadline {
public:
    Repairer(Kalvor::Node& node, ChannelMemory& memory, std::vector<Item>& items, const WindowSettings& settings,
             RepairStats& stats)
        : node_(node), memory_(memory), items_(items), window_(settings, node.wait_bound(), &stats.window),
          puts_(node, window_, memory), stats_(stats)
    {
    }

    void run() { run_on_window(window_, *this); }

    void start_more()
    {
        for (; next_ < items_.size() && window_.has_room(); ++next_)
            start_check(next_);
    }
    // Everything is printed once the stage is over.
    static void hand_on() {}
    bool finished() const { return next_ == items_.size() && window_.in_flight() == 0; }

    // A read that failed tells nothing: the name waits for its next turn.
    bool ended(const std::vector<OperationWindow::Ended>& ended)
    {
        for (const OperationWindow::Ended& end : ended) {
            Item& item = items_[end.slot];
            if (!item.checking) {
                puts_.advance(end.slot, item.message);
                continue;
            }
            if (!item.check->ok || item.check->matched) {
                // Found under another id (the keeper's copy, moved off the
                // taken one): read there from now on.
                if (item.searched && item.check->matched)
                    memory_.repair().copy_moved(item.message.name, item.check->found_at);
                item.checking = false;
                continue;
            }
            if (item.moved) {
                // Our copy is no longer where we put it: read the name's own
                // id, as for a name never moved.
                memory_.repair().copy_gone(item.message.name);
                read(end.slot, Kalvor::value_id_of(item.message.name));
                continue;
            }
            if (item.check->taken && !item.searched) {
                // Another value keeps the name's own id, so whoever keeps
                // the message put its copy under an id of their own: the key
                // is read for it before ours is put again (a holder's own
                // moved copy expires when someone else keeps the message,
                // and would be put again every period).
                search(end.slot);
                continue;
            }
            item.checking = false;
            item.vanished = true;
            ++stats_.vanished;
            Kalvor::Blob content;
            if (verified_content(item.message.name, content))
                puts_.start(end.slot, item.message, std::move(content));
            else
                item.vanished = false;  // the file changed or went away: nothing of ours to put
        }
        report_progress();
        return true;
    }

private:
    void start_check(std::size_t index)
    {
        Item& item = items_[index];
        if (item.keeping) {
            item.checking = false;
            Kalvor::Blob content;
            if (verified_content(item.message.name, content))
                puts_.start(index, item.message, std::move(content));
            else
                item.keeping = false;  // the file changed or went away: nothing of ours to put
            return;
        }
        ++stats_.checked;
        const std::uint64_t moved = memory_.repair().moved_copy(items_[index].message.name);
        read(index, moved != 0 ? moved : Kalvor::value_id_of(items_[index].message.name));
    }

    // Reads what stands under `id` at the message key of item `index`.
    void read(std::size_t index, std::uint64_t id)
    {
        Item& item = items_[index];
        item.moved = id != Kalvor::value_id_of(item.message.name);
        item.check = std::make_shared<Item::Outcome>();
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.get_by_id(item.message.name, id,
                        [ticket, outcome = item.check, name = item.message.name](bool ok,
                                                                                 Kalvor::StoredValues values) {
                            bool matched = false;
                            bool taken = false;
                            for (const Kalvor::StoredValue& value : values) {
                                const bool genuine = sha256(value.data.data(), value.data.size()) == name;
                                matched = matched || genuine;
                                taken = taken || !genuine;
                            }
                            ticket.update([&] {
                                outcome->ok = ok;
                                outcome->matched = matched;
                                outcome->taken = taken;
                            });
                            ticket.finish();
                        });
    }

    // Reads the message key of item `index` for a value that hashes to its
    // name, under any id; at most kRepairKeyValues values are taken in (a
    // stranger's forgeries beside it cost no more than that).
    void search(std::size_t index)
    {
        Item& item = items_[index];
        item.moved = false;
        item.searched = true;
        item.check = std::make_shared<Item::Outcome>();
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.get_values(
            item.message.name,
            [ticket, outcome = item.check](bool ok, Kalvor::StoredValues values) {
                ticket.update([&] {
                    outcome->ok = ok;
                    outcome->matched = !values.empty();
                    outcome->found_at = values.empty() ? 0 : values.front().id;
                });
                ticket.finish();
            },
            [name = item.message.name](std::uint64_t id, bool other_type, const Kalvor::Blob& data) {
                return id != 0 && id != Kalvor::value_id_of(name) && !other_type &&
                       sha256(data.data(), data.size()) == name;
            },
            kRepairKeyValues);
    }

    Kalvor::Node& node_;
    ChannelMemory& memory_;
    std::vector<Item>& items_;
    OperationWindow window_;
    PutSequence puts_;
    RepairStats& stats_;
    std::size_t next_ = 0;
};

void print(const Item& item)
{
    const std::string& name = item.message.name;
    const PutReport& report = item.message.report;
    if (item.keeping) {
        // Ours, put again before it expires: quiet unless it failed.
        if (report.content_put && report.announced)
            return;
        if (report.announcement_taken)
            print_hata_line(taken_id_line(BILDIRIM_ANAHTAR, name));
        print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(name + " kept alive: putting it again before it expires failed", Priority::warning);
        return;
    }
    const std::string line = name + " content vanished from the DHT: ";
    if (report.content_taken)
        print_hata_line(taken_id_line(name, name));
    if (report.announcement_taken)
        print_hata_line(taken_id_line(BILDIRIM_ANAHTAR, name));
    if (!report.content_put) {
        print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(line + "putting it again failed", Priority::warning);
    } else if (item.message.announce && !report.announced) {
        print_stderr_line(Kalvor::kDhtErrorLine);
        print_line(line + "put again; putting its announcement again failed", Priority::warning);
    } else {
        print_line(line + (item.message.announce ? "put again with its announcement" : "put again"),
                   Priority::notice);
    }
}

}  // namespace

void repair_content(Kalvor::Node& node, ChannelMemory& memory, const std::string& held_list,
                    const std::string& channel_list, const RepairOptions& options)
{
    RepairStats own_stats;
    RepairStats& counted = options.stats != nullptr ? *options.stats : own_stats;
    std::ifstream held(held_list, std::ios::binary);
    std::ifstream listed(channel_list, std::ios::binary);
    RepairSchedule::Due due = memory.repair().take_due(memory.now(), node.value_lifetime(), held, listed);
    counted.candidates += due.checks.size();

    std::vector<Item> items;
    items.reserve(due.puts.size() + due.checks.size());
    for (std::string& name : due.puts) {
        Item item;
        item.keeping = true;
        item.message.name = std::move(name);
        item.message.read_back = false;
        items.push_back(std::move(item));
    }
    for (std::string& name : due.checks) {
        // Held back at start, never on the channel: publishing's, once its
        // moment comes, not a content that vanished.
        if (memory.recent().held_back_only(name)) {
            memory.repair().again(name);
            continue;
        }
        Item item;
        item.message.name = std::move(name);
        item.message.announce = !memory.recent().seen_by_last_read(item.message.name);
        items.push_back(std::move(item));
    }
    if (items.empty())
        return;
    Repairer(node, memory, items, options.window, counted).run();
    std::size_t kept_alive = 0;
    for (const Item& item : items) {
        if (item.keeping) {
            const PutReport& report = item.message.report;
            kept_alive += report.content_put && report.announced ? 1 : 0;
            print(item);
            continue;
        }
        if (!item.vanished)
            continue;
        const PutReport& report = item.message.report;
        if (report.content_changed)
            continue;  // the file changed since: nothing of ours to put
        counted.put_again += report.content_put ? 1 : 0;
        counted.announced += report.announced ? 1 : 0;
        print(item);
        if (!report.content_put || (item.message.announce && !report.announced))
            memory.repair().again(item.message.name);
    }
    counted.kept_alive += kept_alive;
    if (kept_alive > 0)
        print_line(std::to_string(kept_alive) + (kept_alive == 1 ? " message" : " messages") +
                       " kept alive: put again before expiring",
                   Priority::debug);
}

}  // namespace bildirim
