// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel_read.h"

#include "message_store.h"
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

namespace bildirim {

namespace {

using Clock = std::chrono::steady_clock;

// Pieces of values that others put, which our labels do not cover: the
// unlabelled values of plain peers, and "text/plain", the label OpenDHT's own
// dhtnode tool gives every value it puts. They come first.
constexpr std::size_t kForeignPieces = 2;

// The foreign pieces, then "0".."f".
std::vector<std::string> piece_labels()
{
    std::vector<std::string> labels {"", "text/plain"};
    for (const char digit : std::string("0123456789abcdef"))
        labels.emplace_back(1, digit);
    return labels;
}

// One request of the read: a whole piece, the ids of a piece, or one value.
struct Job {
    enum Kind { piece, ids, one } kind;
    std::size_t piece_index;
    std::uint64_t id = 0;
};

struct Completion {
    std::size_t request;
    bool ok;
    Kalvor::StoredValues values;
    std::vector<std::uint64_t> ids;
};

// The distinct dropped values remembered by id, at most: far more than the
// 64 Ki values a storing node keeps under one key. Past it a drop is still
// counted, perhaps twice, and its id may be asked for again.
constexpr std::size_t kDroppedIdsMax = 131072;

// Filled by runner threads, drained by the reading thread; outlives the
// read when a request it gave up on completes later.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Completion> completions;
    // Values that are not message names, dropped as they arrived.
    std::unordered_set<std::uint64_t> dropped_ids;
    DroppedValues dropped;

    void post(Completion&& completion)
    {
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(std::move(completion));
        arrived.notify_all();
    }

    // On a runner thread, as each value arrives: only a message name is
    // kept. The same value comes from several storing nodes and in later
    // rounds; it is counted once.
    bool keep(std::uint64_t id, const Kalvor::Blob& data)
    {
        const NameFault fault = name_fault(reinterpret_cast<const char*>(data.data()), data.size());
        if (fault == NameFault::none)
            return true;
        std::lock_guard<std::mutex> lock(mutex);
        if (dropped_ids.count(id) != 0)
            return false;
        if (dropped_ids.size() < kDroppedIdsMax)
            dropped_ids.insert(id);
        switch (fault) {
        case NameFault::length: ++dropped.length; break;
        case NameFault::upper_case: ++dropped.upper_case; break;
        case NameFault::control: ++dropped.control; break;
        case NameFault::other: ++dropped.other; break;
        case NameFault::none: break;
        }
        return false;
    }

    bool was_dropped(std::uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return dropped_ids.count(id) != 0;
    }
};

class Reader {
public:
    Reader(Kalvor::Node& node, const std::string& key, const ChannelReadLimits& limits,
           ChannelReadReport& cost)
        : node_(node), key_(key), limits_(limits), cost_(cost), labels_(piece_labels()),
          deadline_(Clock::now() + limits.total_timeout),
          silent_at_(Clock::now() + limits.silent_after)
    {
    }

    // Runs `jobs` with at most limits.in_flight outstanding; calls `done`
    // on this thread for each one that ends (ok false: failed or timed
    // out). False when the overall deadline cut it short.
    template <typename Done>
    bool run(const std::vector<Job>& jobs, Done&& done)
    {
        struct Running {
            std::size_t job;
            Clock::time_point started;
        };
        std::map<std::size_t, Running> in_flight;
        std::size_t next = 0;
        // Each pass launches or ends at least one request, or ends on a
        // time-out; the cap is a second bound on top of the clock.
        for (std::size_t pass = 0; pass < 4 * jobs.size() + 16; ++pass) {
            // Id lists and single values cost the storing nodes a request
            // or so each: only whole pieces wait for the narrow window.
            while (next < jobs.size() &&
                   in_flight.size() < (jobs[next].kind == Job::piece ? window() : widest())) {
                const std::size_t request = requests_++;
                in_flight.emplace(request, Running {next, Clock::now()});
                launch(jobs[next], request);
                ++next;
            }
            if (in_flight.empty())
                return true;
            auto wake = answered_ ? deadline_ : std::min(deadline_, silent_at_);
            for (const auto& entry : in_flight)
                wake = std::min(wake, entry.second.started + limits_.piece_timeout);
            std::vector<Completion> arrived;
            {
                std::unique_lock<std::mutex> lock(mailbox_->mutex);
                mailbox_->arrived.wait_until(lock, wake, [&] { return !mailbox_->completions.empty(); });
                arrived.swap(mailbox_->completions);
            }
            for (Completion& completion : arrived) {
                const auto entry = in_flight.find(completion.request);
                if (entry == in_flight.end()) {
                    merge(std::move(completion.values));  // late, but still values
                    continue;
                }
                const Job& job = jobs[entry->second.job];
                in_flight.erase(entry);
                if (!completion.ok)
                    ++cost_.failed;
                else
                    answered_ = true;
                done(job, completion);
                report_progress();
            }
            const auto now = Clock::now();
            for (auto entry = in_flight.begin(); entry != in_flight.end();) {
                if (now < entry->second.started + limits_.piece_timeout) {
                    ++entry;
                    continue;
                }
                Completion timed_out {entry->first, false, {}, {}};
                const Job& job = jobs[entry->second.job];
                entry = in_flight.erase(entry);
                ++cost_.failed;
                done(job, timed_out);
            }
            if (now >= deadline_ || unanswered())
                return false;
        }
        return in_flight.empty() && next == jobs.size();
    }

    // Adds the values not seen before; how many were new. Each name is
    // held once, with the ids that carry it.
    std::size_t merge(Kalvor::StoredValues&& values)
    {
        std::size_t fresh = 0;
        for (auto& value : values) {
            std::string name(value.data.begin(), value.data.end());
            auto entry = names_.find(name);
            if (entry == names_.end())
                entry = names_.emplace(std::move(name), Carriers {}).first;
            if (entry->second.emplace(value.id, value.label).second) {
                ids_.insert(value.id);
                ++held_[value.label];
                ++fresh;
            }
        }
        return fresh;
    }

    // Read already, or dropped as no name.
    bool have_id(std::uint64_t id) const { return ids_.count(id) != 0 || mailbox_->was_dropped(id); }

    // Nothing answered, and enough failed or long enough passed, to call
    // the network silent.
    bool unanswered() const
    {
        return !answered_ &&
               (cost_.failed >= std::max<std::size_t>(1, limits_.unanswered_limit) || Clock::now() >= silent_at_);
    }

    // How many requests may be outstanding now: as many as keep about
    // limits.values_in_flight values on their way, judged by the largest
    // piece so far; one until a piece has come back.
    std::size_t widest() const { return std::max<std::size_t>(1, limits_.in_flight); }
    std::size_t window() const
    {
        const std::size_t most = widest();
        if (!pieces_known_)
            return 1;
        std::size_t largest = 1;
        for (const auto& entry : held_)
            largest = std::max(largest, entry.second);
        return std::clamp<std::size_t>(limits_.values_in_flight / largest, 1, most);
    }
    void piece_known() { pieces_known_ = true; }
    // Distinct values held of piece `index`.
    std::size_t held(std::size_t index) const
    {
        const auto entry = held_.find(labels_[index]);
        return entry == held_.end() ? 0 : entry->second;
    }
    // The median of the labelled pieces' sizes.
    double median_held() const
    {
        std::vector<std::size_t> sizes;
        for (std::size_t i = kForeignPieces; i < labels_.size(); ++i)
            sizes.push_back(held(i));
        std::sort(sizes.begin(), sizes.end());
        return sizes.empty() ? 0.0 : static_cast<double>(sizes[sizes.size() / 2]);
    }
    const std::vector<std::string>& labels() const { return labels_; }
    ChannelNames take()
    {
        ChannelNames names;
        names.reserve(names_.size());
        for (auto& [name, carriers] : names_)
            names.push_back({name, {carriers.begin(), carriers.end()}});
        names_.clear();
        return names;
    }
    DroppedValues dropped(std::vector<std::uint64_t>& ids) const
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        ids.assign(mailbox_->dropped_ids.begin(), mailbox_->dropped_ids.end());
        std::sort(ids.begin(), ids.end());
        return mailbox_->dropped;
    }

private:
    void launch(const Job& job, std::size_t request)
    {
        ++cost_.gets;
        auto mailbox = mailbox_;
        const std::string& label = labels_[job.piece_index];
        auto deliver = [mailbox, request](bool ok, Kalvor::StoredValues values) {
            mailbox->post({request, ok, std::move(values), {}});
        };
        auto keep = [mailbox](std::uint64_t id, const Kalvor::Blob& data) { return mailbox->keep(id, data); };
        switch (job.kind) {
        case Job::piece:
            node_.get_labelled(key_, label, std::move(deliver), std::move(keep));
            break;
        case Job::one:
            node_.get_by_id(key_, job.id, std::move(deliver), std::move(keep));
            break;
        case Job::ids:
            node_.get_ids(key_, label, [mailbox, request](bool ok, std::vector<std::uint64_t> ids) {
                mailbox->post({request, ok, {}, std::move(ids)});
            });
            break;
        }
    }

    Kalvor::Node& node_;
    const std::string& key_;
    const ChannelReadLimits& limits_;
    ChannelReadReport& cost_;
    std::vector<std::string> labels_;
    Clock::time_point deadline_;
    Clock::time_point silent_at_;  // nothing answered by then: the network is silent
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::size_t requests_ = 0;
    // Id -> label of the values carrying a name.
    using Carriers = std::map<std::uint64_t, std::string>;
    std::map<std::string, Carriers> names_;
    std::set<std::uint64_t> ids_;
    std::map<std::string, std::size_t> held_;
    bool pieces_known_ = false;
    bool answered_ = false;  // some request of this read succeeded
};

// Names are uniform over their first digit, so a labelled piece's size is
// binomial around the median, within a few square roots of it; one far below
// missed values, whatever its id list said.
bool looks_short(std::size_t index, std::size_t held, double median)
{
    return index >= kForeignPieces && static_cast<double>(held) + 4.0 * std::sqrt(median) + 2.0 < median;
}

}  // namespace

ChannelNames read_channel_names(Kalvor::Node& node, const std::string& key, const ChannelReadLimits& limits,
                                ChannelReadReport* report)
{
    ChannelReadReport local_report;
    ChannelReadReport& cost = report ? *report : local_report;
    cost = {};
    Reader reader(node, key, limits, cost);

    // First every piece whole. Then each piece read is checked: its id
    // list shows what the read missed (a few missing values are asked for
    // one by one, many mean the piece is read again whole). The list comes
    // from the storing node that answered first, which may lack some, so
    // it can be short as well: a piece is also read again whole when its
    // list is smaller than what was read of it (until a repeated whole read
    // brings nothing new), when it is far below its siblings, or when a
    // repeated whole read still brought new values.
    //
    // The first labelled piece goes first, alone: until one has come back
    // the read does not know how large a piece is. The foreign pieces, which
    // anyone can fill with whatever they like, then go in the window like
    // the rest instead of one at a time before it.
    std::vector<Job> work;
    work.push_back({Job::piece, kForeignPieces});
    for (std::size_t i = 0; i < reader.labels().size(); ++i)
        if (i != kForeignPieces)
            work.push_back({Job::piece, i});
    std::vector<std::size_t> whole_reads(reader.labels().size(), 0);
    std::vector<std::size_t> last_new(reader.labels().size(), 0);
    bool in_time = true;
    for (std::size_t round = 0; round < limits.rounds && !work.empty() && in_time; ++round) {
        ++cost.rounds;
        std::vector<Job> checks;
        std::vector<Job> next;
        in_time = reader.run(work, [&](const Job& job, Completion& completion) {
            const std::size_t fresh = reader.merge(std::move(completion.values));
            if (job.kind == Job::piece) {
                ++whole_reads[job.piece_index];
                last_new[job.piece_index] = fresh;
                if (completion.ok && job.piece_index >= kForeignPieces)
                    reader.piece_known();
            }
            // The id lists of values put without a label (by peers of other
            // kinds, with value types of their own) were seen to leave some
            // out, so that piece is trusted to its whole reads alone.
            if (job.piece_index < kForeignPieces) {
                if (!completion.ok)
                    next.push_back({Job::piece, job.piece_index});
            } else if (job.kind == Job::piece || !completion.ok) {
                checks.push_back({Job::ids, job.piece_index});
            }
        });
        if (!in_time)
            break;
        std::sort(checks.begin(), checks.end(),
                  [](const Job& a, const Job& b) { return a.piece_index < b.piece_index; });
        checks.erase(std::unique(checks.begin(), checks.end(),
                                 [](const Job& a, const Job& b) { return a.piece_index == b.piece_index; }),
                     checks.end());
        const double median = reader.median_held();
        in_time = reader.run(checks, [&](const Job& job, Completion& completion) {
            const std::size_t index = job.piece_index;
            const std::size_t held = reader.held(index);
            const bool still_growing = whole_reads[index] >= 2 && last_new[index] > 0;
            if (!completion.ok || still_growing) {
                next.push_back({Job::piece, index});
                return;
            }
            // A list smaller than what was read is one storing node's that
            // missed some values (see Kalvor::Node::get_ids): the piece is
            // read whole again, until a whole read brings nothing new.
            const bool settled = whole_reads[index] >= 2 && last_new[index] == 0;
            const bool list_short = completion.ids.size() < held && !settled;
            if (list_short || looks_short(index, held, median)) {
                next.push_back({Job::piece, index});
                return;
            }
            std::vector<std::uint64_t> missing;
            for (const std::uint64_t id : completion.ids)
                if (!reader.have_id(id))
                    missing.push_back(id);
            if (missing.size() > limits.single_fetch_limit)
                next.push_back({Job::piece, index});
            else
                for (const std::uint64_t id : missing)
                    next.push_back({Job::one, index, id});
        });
        work = std::move(next);
    }
    cost.complete = in_time && work.empty();
    cost.dropped = reader.dropped(cost.dropped_ids);
    return reader.take();
}

Kalvor::StoredValues read_channel_values(Kalvor::Node& node, const std::string& key,
                                     const ChannelReadLimits& limits, ChannelReadReport* report)
{
    Kalvor::StoredValues values;
    for (const ChannelName& read : read_channel_names(node, key, limits, report))
        for (const auto& [id, label] : read.values)
            values.push_back({id, label, Kalvor::Blob(read.name.begin(), read.name.end())});
    return values;
}

Kalvor::BlobList read_channel(Kalvor::Node& node, const std::string& key, const ChannelReadLimits& limits,
                           ChannelReadReport* report)
{
    Kalvor::StoredValues values = read_channel_values(node, key, limits, report);
    Kalvor::BlobList data;
    data.reserve(values.size());
    for (auto& value : values)
        data.push_back(std::move(value.data));
    return data;
}

}  // namespace bildirim
