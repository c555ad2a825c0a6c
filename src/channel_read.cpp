// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel_read.h"

#include "message_store.h"
#include "operation_window.h"
#include "progress.h"
#include "window_pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace bildirim {

namespace {

using Clock = std::chrono::steady_clock;

// Pieces of values that others put, which our labels do not cover: the
// unlabelled values of plain peers, and "text/plain", the label OpenDHT's own
// dhtnode tool gives every value it puts. They come first.
constexpr std::size_t kForeignPieces = 2;

// Why a value was dropped, beside the NameFaults: it is not of the plain
// type at all (Kalvor::Node reads no other).
constexpr int kOtherType = 16;

// The foreign pieces, then "0".."f".
std::vector<std::string> piece_labels()
{
    std::vector<std::string> labels {"", "text/plain"};
    for (const char digit : std::string("0123456789abcdef"))
        labels.emplace_back(1, digit);
    return labels;
}

// One request of the read: a whole piece, the ids of a piece, one value, the
// whole channel at once (a plain get that stops past a small channel), or
// the ids of the whole channel.
struct Job {
    enum Kind { piece, ids, one, whole, all_ids } kind;
    std::size_t piece_index;
    std::uint64_t id = 0;
    // A read by id that waits for the pace of whole pieces: one of many
    // that stand in for a piece too large to be read whole.
    bool paced = false;
};

struct Completion {
    std::size_t request;
    bool ok;
    Kalvor::StoredValues values;
    std::vector<std::uint64_t> ids;
};

// Filled by runner threads, drained by the reading thread; outlives the
// read when a request it gave up on completes later.
struct Mailbox {
    std::mutex mutex;
    std::vector<Completion> completions;  // replies not yet collected
    // Values that are not message names, dropped as they arrived, with why
    // (a NameFault, or kOtherType).
    std::unordered_map<std::uint64_t, int> dropped_ids;
    // Of them, those that arrived in this read (the rest are remembered).
    std::unordered_set<std::uint64_t> arrived_junk;
    DroppedValues dropped;

    void post(Completion&& completion)
    {
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(std::move(completion));
    }

    // On a runner thread, as each value arrives: only a message name is
    // kept. The same value comes from several storing nodes and in later
    // rounds; it is counted once.
    bool keep(std::uint64_t id, bool other_type, const Kalvor::Blob& data)
    {
        const int fault = other_type ? kOtherType
                                     : static_cast<int>(name_fault(reinterpret_cast<const char*>(data.data()), data.size()));
        if (fault == static_cast<int>(NameFault::none))
            return true;
        std::lock_guard<std::mutex> lock(mutex);
        if (arrived_junk.size() < kDroppedIdsMax)
            arrived_junk.insert(id);
        if (dropped_ids.count(id) != 0)
            return false;
        if (dropped_ids.size() < kDroppedIdsMax)
            dropped_ids.emplace(id, fault);
        count(fault);
        return false;
    }

    // Called with the mutex held.
    void count(int fault)
    {
        if (fault == kOtherType) {
            ++dropped.other_type;
            return;
        }
        switch (static_cast<NameFault>(fault)) {
        case NameFault::length: ++dropped.length; break;
        case NameFault::upper_case: ++dropped.upper_case; break;
        case NameFault::control: ++dropped.control; break;
        case NameFault::other: ++dropped.other; break;
        case NameFault::none: break;
        }
    }

    // A value known from an earlier read to be no name, not read again:
    // counted as if it had arrived.
    void remembered(std::uint64_t id, int fault)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (dropped_ids.count(id) != 0 || dropped_ids.size() >= kDroppedIdsMax)
            return;
        dropped_ids.emplace(id, fault);
        count(fault);
    }

    bool was_dropped(std::uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return dropped_ids.count(id) != 0;
    }
};

// The read's own window, as its limits set it.
WindowSettings read_window(const ChannelReadLimits& limits)
{
    WindowSettings settings;
    settings.in_flight = std::max<std::size_t>(1, limits.in_flight);
    settings.starts_per_second = limits.starts_per_second;
    return settings;
}

class Reader {
public:
    Reader(Kalvor::Node& node, const std::string& key, const ChannelReadLimits& limits,
           ChannelReadReport& cost)
        : node_(node), key_(key), limits_(limits), cost_(cost), labels_(piece_labels()), began_(Clock::now()),
          next_progress_(began_ + kProgressEvery), listed_(labels_.size(), 0), listed_known_(labels_.size(), false),
          deadline_(Clock::now() + limits.total_timeout),
          silent_at_(Clock::now() + limits.silent_after),
          window_(read_window(limits), node.wait_bound())
    {
    }

    // Runs `jobs` on the read's window (at most limits.in_flight
    // outstanding, paced, each given up on at the node's wait bound, every
    // wait sliced and petting the watchdog); calls `done` on this thread
    // for each one that ends (ok false: failed or given up). False when the
    // total deadline or a silent network cut it short.
    template <typename Done>
    bool run(const std::vector<Job>& jobs, Done&& done)
    {
        lists_pending_.clear();
        // The read's requests as one stage on the window.
        struct Requests {
            Reader& reader;
            const std::vector<Job>& jobs;
            Done& done;
            std::map<std::size_t, std::size_t> in_flight;  // request -> job
            std::size_t next = 0;
            // A whole piece waits for its pace until then, while what is in
            // flight is handled (so that the lists' sizes pace the pieces).
            Clock::time_point piece_waits_until {};

            void start_more()
            {
                piece_waits_until = {};
                // Id lists and single values cost the storing nodes a
                // request or so each: only whole pieces wait for the narrow
                // window, and for their pace.
                while (next < jobs.size() && reader.window_.has_room() && in_flight.size() < reader.probing() &&
                       (jobs[next].kind != Job::piece || in_flight.size() < reader.window())) {
                    if (jobs[next].kind == Job::piece && !in_flight.empty()) {
                        const Clock::time_point list_due = reader.list_awaited_until(jobs[next].piece_index);
                        if (list_due > Clock::now()) {
                            piece_waits_until = list_due;
                            break;
                        }
                    }
                    if (jobs[next].kind == Job::piece || jobs[next].paced) {
                        const Clock::time_point ready = reader.piece_ready_at(jobs[next].kind == Job::piece);
                        if (ready > Clock::now() && !in_flight.empty()) {
                            piece_waits_until = ready;
                            break;
                        }
                        reader.wait_until(ready);
                        reader.pace(jobs[next]);
                    }
                    const std::size_t request = reader.requests_++;
                    in_flight.emplace(request, next);
                    reader.launch(jobs[next], request, reader.window_.start(request));
                    ++next;
                }
            }
            static void hand_on() {}
            bool finished() const { return in_flight.empty(); }
            Clock::time_point wait_until() const
            {
                const Clock::time_point until =
                    reader.answered_ ? reader.deadline_ : std::min(reader.deadline_, reader.silent_at_);
                return piece_waits_until == Clock::time_point {} ? until : std::min(until, piece_waits_until);
            }
            bool ended(const std::vector<OperationWindow::Ended>& ended)
            {
                reader.collect();
                reader.tell_progress();
                for (const OperationWindow::Ended& end : ended) {
                    const auto entry = in_flight.find(end.slot);
                    if (entry == in_flight.end())
                        continue;
                    const Job& job = jobs[entry->second];
                    in_flight.erase(entry);
                    if (job.kind == Job::ids)
                        reader.lists_pending_.erase(job.piece_index);
                    Completion completion {end.slot, false, {}, {}};
                    const auto reported = reader.arrived_.find(end.slot);
                    if (reported != reader.arrived_.end()) {
                        completion = std::move(reported->second);
                        reader.arrived_.erase(reported);
                    }
                    const bool lost = job.kind == Job::ids && reader.limits_.lose_list &&
                                      reader.limits_.lose_list(reader.labels_[job.piece_index]);
                    if (end.timed_out || !completion.ok || lost) {
                        completion.ok = false;
                        ++reader.cost_.failed;
                    } else {
                        reader.answered_ = true;
                        if (job.kind == Job::ids && reader.limits_.edit_list)
                            reader.limits_.edit_list(reader.labels_[job.piece_index], completion.ids);
                        if (job.kind == Job::all_ids && reader.limits_.edit_channel_list)
                            reader.limits_.edit_channel_list(completion.ids);
                    }
                    done(job, completion);
                }
                // Replies to requests given up on still bring values.
                for (auto entry = reader.arrived_.begin(); entry != reader.arrived_.end();) {
                    if (in_flight.count(entry->first) != 0) {
                        ++entry;
                        continue;
                    }
                    reader.merge(std::move(entry->second.values));
                    entry = reader.arrived_.erase(entry);
                }
                return Clock::now() < reader.deadline_ && !reader.unanswered();
            }
        } requests {*this, jobs, done, {}, 0};
        // Each pass starts or ends at least one request, or ends on the
        // deadline; the cap is a second bound on top of the clock.
        switch (run_on_window(window_, requests, 4 * jobs.size() + 16)) {
        case WindowRun::finished:
            return true;
        case WindowRun::stopped:
            return false;
        case WindowRun::passes:
            break;
        }
        return requests.in_flight.empty() && requests.next == jobs.size();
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

    // Until a request has been answered, only as many go at once as it
    // takes to call the network silent.
    std::size_t probing() const
    {
        if (answered_)
            return std::numeric_limits<std::size_t>::max();
        const std::size_t silent = std::max<std::size_t>(1, limits_.unanswered_limit);
        return silent > cost_.failed ? silent - cost_.failed : 1;
    }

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
        return std::clamp<std::size_t>(limits_.values_in_flight / largest_piece(), 1, most);
    }
    // The largest labelled piece as far as the read knows it: from what it
    // read, from the id lists, and from what the last read found.
    std::size_t largest_piece() const
    {
        std::size_t largest = std::max<std::size_t>(1, largest_listed_);
        for (const auto& entry : held_)
            largest = std::max(largest, entry.second);
        return largest;
    }
    // What a whole read of piece `index` is taken to bring, for its pace:
    // what its own id list named or what is read of it, whichever is more,
    // and for a labelled piece never less than the median of the labelled
    // lists (one list is one storing node's and may be short; names spread
    // evenly over the labels). Until its own list is in, a labelled piece
    // counts as the largest, a foreign one as what is read of it. So a
    // stranger who fills one label makes the read wait for what that label
    // holds, not for sixteen times that.
    std::size_t piece_estimate(std::size_t index) const
    {
        if (!listed_known_[index])
            return index >= kForeignPieces ? largest_piece() : held(index);
        std::size_t estimate = std::max(listed_[index], held(index));
        if (index >= kForeignPieces) {
            std::vector<std::size_t> sizes;
            for (std::size_t i = kForeignPieces; i < listed_.size(); ++i)
                if (listed_known_[i])
                    sizes.push_back(listed_[i]);
            std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2),
                             sizes.end());
            estimate = std::max(estimate, sizes[sizes.size() / 2]);
        }
        return estimate;
    }
    // Until when a whole read of piece `index` waits for the piece's id
    // list, on its way in this run, so as to be paced by it: for
    // kListAwaitedForPace at most, since a list that is slow to come must
    // not hold back every piece behind it (the piece then goes as the
    // largest).
    Clock::time_point list_awaited_until(std::size_t index) const
    {
        const auto pending = lists_pending_.find(index);
        return pending == lists_pending_.end() ? Clock::time_point {} : pending->second + kListAwaitedForPace;
    }
    void piece_known() { pieces_known_ = true; }
    // A labelled piece's id list (or the last read) says it holds `size`.
    void piece_listed(std::size_t size)
    {
        largest_listed_ = std::max(largest_listed_, size);
        pieces_known_ = true;
    }
    std::size_t largest_labelled_held() const
    {
        std::size_t largest = 0;
        for (std::size_t i = kForeignPieces; i < labels_.size(); ++i)
            largest = std::max(largest, held(i));
        return largest;
    }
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
    // Values the view holds, as if read (ids held by the view but known to
    // be no name count as dropped again, and are not read again).
    // A junk id stays remembered even when this read's lists leave it out:
    // a list is one storing node's, and may lack what the others hold. It
    // is forgotten a value's lifetime after a list last named it (store()).
    void seed(const ChannelView& view, const std::vector<bool>& skip_piece, const std::set<std::uint64_t>& skip_ids)
    {
        Kalvor::StoredValues values;
        for (const auto& [id, value] : view.values) {
            const std::size_t piece = piece_of(value.label);
            if ((piece < skip_piece.size() && skip_piece[piece]) || skip_ids.count(id) != 0)
                continue;
            values.push_back({id, value.label, Kalvor::Blob(value.name.begin(), value.name.end())});
        }
        merge(std::move(values));
        for (const auto& [id, not_name] : view.not_names)
            if (!forgotten(not_name.listed_at))
                mailbox_->remembered(id, not_name.fault);
    }
    // An id the view knows to carry no name was named by a list of this read.
    void junk_listed(std::uint64_t id) { listed_junk_.insert(id); }
    // A list named nothing of a piece the view held values in, and some of
    // them were found standing.
    void empty_list() { ++cost_.empty_lists; }
    // The node starts afresh, its routing table carried over: it may take
    // the key's storing nodes for gone. Nothing of this read is in flight.
    void renew_node() { node_.renew(); }
    // Junk last listed at `listed_at` is forgotten by this read.
    bool forgotten(Clock::time_point listed_at) const { return began_ - listed_at > node_.value_lifetime(); }
    Clock::time_point began() const { return began_; }
    // What the read holds now, into the view. A junk id neither listed nor
    // arrived in this read keeps the time it last was.
    void store(ChannelView& view) const
    {
        view.values.clear();
        for (const auto& [name, carriers] : names_)
            for (const auto& [id, label] : carriers)
                view.values[id] = {name, label};
        std::map<std::uint64_t, ChannelView::NotName> not_names;
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        for (const auto& [id, fault] : mailbox_->dropped_ids) {
            Clock::time_point listed_at = began_;
            const auto known = view.not_names.find(id);
            if (known != view.not_names.end() && listed_junk_.count(id) == 0 && mailbox_->arrived_junk.count(id) == 0)
                listed_at = known->second.listed_at;
            if (!forgotten(listed_at))
                not_names[id] = {fault, listed_at};
        }
        view.not_names = std::move(not_names);
    }
    // The index of the piece of values labelled `label`; labels().size()
    // for none.
    std::size_t piece_of(const std::string& label) const
    {
        return static_cast<std::size_t>(std::find(labels_.begin(), labels_.end(), label) - labels_.begin());
    }

    DroppedValues dropped() const
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        return mailbox_->dropped;
    }
    // The same, with the ids of the values dropped (ascending): each is
    // taken by data other than the name it is formed from.
    DroppedValues dropped(std::vector<std::uint64_t>& ids) const
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        ids.clear();
        ids.reserve(mailbox_->dropped_ids.size());
        for (const auto& dropped_id : mailbox_->dropped_ids)
            ids.push_back(dropped_id.first);
        std::sort(ids.begin(), ids.end());
        return mailbox_->dropped;
    }

    // What the read expects to hold in all: `values` at least.
    void expect(std::size_t values) { expected_ = std::max(expected_, values); }
    // Piece `index`'s id list named `values`. A labelled piece whose list
    // has not come back (or failed) is taken to hold what the listed ones
    // hold on average: names spread evenly over the labels, and a sum of
    // the lists so far would say a quarter of the channel when three
    // quarters of the lists are late. A foreign piece counts for itself.
    void listed(std::size_t index, std::size_t values)
    {
        listed_[index] = std::max(listed_[index], values);
        listed_known_[index] = true;
        const std::size_t labelled = listed_.size() - kForeignPieces;
        std::size_t sum = 0;
        std::size_t known = 0;
        for (std::size_t i = kForeignPieces; i < listed_.size(); ++i) {
            if (listed_known_[i]) {
                sum += listed_[i];
                ++known;
            }
        }
        if (known > 0 && known < labelled)
            sum += (sum * (labelled - known) + known / 2) / known;
        // The foreign pieces, which hold what they hold, as they are.
        for (std::size_t i = 0; i < kForeignPieces; ++i)
            if (listed_known_[i])
                sum += listed_[i];
        expect(sum);
    }

private:
    void tell_progress()
    {
        if (!limits_.progress)
            return;
        const auto now = Clock::now();
        if (now < next_progress_)
            return;
        next_progress_ = now + kProgressEvery;
        // What arrived and is not handled yet counts too: while pieces wait
        // for their pace, nothing is handled.
        std::set<std::uint64_t> arrived;
        for (const auto& entry : arrived_)
            for (const auto& value : entry.second.values)
                if (ids_.count(value.id) == 0)
                    arrived.insert(value.id);
        std::size_t values = ids_.size() + arrived.size();
        {
            std::lock_guard<std::mutex> lock(mailbox_->mutex);
            values += mailbox_->dropped_ids.size();
        }
        // An estimate below what is read already is no estimate.
        const std::size_t expected = expected_ == 0 ? 0 : std::max(expected_, values);
        limits_.progress({values, expected, std::chrono::duration<double>(now - began_).count()});
    }

    // Whole pieces start by limits.values_per_second: OpenDHT asks each
    // storing node for every value of a piece at once, so the pieces
    // themselves are spaced by what they hold (as the read knows it:
    // piece_estimate()), with a quarter second's worth
    // of credit (kWholeReadCredit). When the next may start.
    // The pace is never why a read runs out of time: the deadline grows by
    // each wait for it, counted once; but not by the waits of reads by id
    // (`whole_piece` false), which the id lists ask for and a stranger's
    // node that answers lists first can pad with ids of nothing: those
    // stay within the read's deadline.
    Clock::time_point piece_ready_at(bool whole_piece)
    {
        if (limits_.values_per_second <= 0)
            return {};
        const auto now = Clock::now();
        const auto credited = now - kWholeReadCredit;
        if (pieces_paced_until_ < credited)
            pieces_paced_until_ = credited;
        const auto counted_from = std::max(now, pace_waits_counted_until_);
        if (pieces_paced_until_ > counted_from) {
            if (whole_piece)
                deadline_ += pieces_paced_until_ - counted_from;
            pace_waits_counted_until_ = pieces_paced_until_;
        }
        return pieces_paced_until_;
    }
    // Sleeps until `at`, sliced, petting the watchdog and telling progress:
    // for a piece's pace when nothing else is in flight.
    void wait_until(Clock::time_point at)
    {
        for (auto now = Clock::now(); now < at; now = Clock::now()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(at - now, std::chrono::seconds(1)));
            report_progress();
            collect();
            tell_progress();
        }
    }
    // `job` starts now: the pace counts what a piece holds, or one read by
    // id (limits.by_id_per_second).
    void pace(const Job& job)
    {
        if (limits_.values_per_second <= 0)
            return;
        double seconds = 1.0 / std::max(limits_.by_id_per_second, 1e-3);
        if (job.kind == Job::piece) {
            const std::size_t values = std::max<std::size_t>(1, piece_estimate(job.piece_index));
            seconds = static_cast<double>(values) / limits_.values_per_second;
            if (limits_.before_piece)
                limits_.before_piece(labels_[job.piece_index], values);
        }
        pieces_paced_until_ +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // The reply is posted before the ticket ends the request, so the
    // window never reports an end whose reply is not in the mailbox.
    void launch(const Job& job, std::size_t request, const OperationWindow::Ticket& ticket)
    {
        ++cost_.gets;
        auto mailbox = mailbox_;
        const std::string& label = labels_[job.piece_index];
        auto deliver = [mailbox, request, ticket](bool ok, Kalvor::StoredValues values) {
            mailbox->post({request, ok, std::move(values), {}});
            ticket.finish();
        };
        std::function<bool(std::uint64_t)> lost;
        if (job.kind == Job::piece && limits_.lose_from_piece)
            lost = [lose = limits_.lose_from_piece, label](std::uint64_t id) { return lose(label, id); };
        auto keep = [mailbox, lost](std::uint64_t id, bool other_type, const Kalvor::Blob& data) {
            return !(lost && lost(id)) && mailbox->keep(id, other_type, data);
        };
        switch (job.kind) {
        case Job::piece: ++cost_.pieces; break;
        case Job::ids:
            ++cost_.id_lists;
            lists_pending_.emplace(job.piece_index, Clock::now());
            break;
        case Job::one: ++cost_.by_id; break;
        case Job::whole: break;
        case Job::all_ids: ++cost_.id_lists; break;
        }
        switch (job.kind) {
        case Job::piece:
            node_.get_labelled(key_, label, std::move(deliver), std::move(keep));
            break;
        case Job::one:
            node_.get_by_id(key_, job.id, std::move(deliver), std::move(keep));
            break;
        case Job::whole:
            node_.get_values(key_, std::move(deliver), std::move(keep), limits_.small_channel);
            break;
        case Job::ids:
        case Job::all_ids: {
            auto listed = [mailbox, request, ticket](bool ok, std::vector<std::uint64_t> ids) {
                mailbox->post({request, ok, {}, std::move(ids)});
                ticket.finish();
            };
            if (job.kind == Job::ids)
                node_.get_ids(key_, label, std::move(listed));
            else
                node_.get_all_ids(key_, std::move(listed));
            break;
        }
        }
    }

    // Moves what the runner threads posted into arrived_.
    void collect()
    {
        std::vector<Completion> posted;
        {
            std::lock_guard<std::mutex> lock(mailbox_->mutex);
            posted.swap(mailbox_->completions);
        }
        for (Completion& completion : posted)
            arrived_.emplace(completion.request, std::move(completion));
    }

    Kalvor::Node& node_;
    const std::string& key_;
    const ChannelReadLimits& limits_;
    ChannelReadReport& cost_;
    std::vector<std::string> labels_;
    Clock::time_point began_;
    Clock::time_point pieces_paced_until_ {};  // see pace()
    Clock::time_point pace_waits_counted_until_ {};  // see piece_ready_at()
    Clock::time_point next_progress_;           // see tell_progress()
    std::size_t expected_ = 0;
    std::vector<std::size_t> listed_;
    std::vector<bool> listed_known_;
    std::map<std::size_t, Clock::time_point> lists_pending_;  // by piece, since; see list_awaited_until()
    Clock::time_point deadline_;
    Clock::time_point silent_at_;  // nothing answered by then: the network is silent
    // Declared before the window: a reply that comes after the read still
    // finds its mailbox.
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    OperationWindow window_;
    std::map<std::size_t, Completion> arrived_;  // replies not yet handled, by request
    std::size_t requests_ = 0;
    // Id -> label of the values carrying a name.
    using Carriers = std::map<std::uint64_t, std::string>;
    std::map<std::string, Carriers> names_;
    std::set<std::uint64_t> ids_;
    std::set<std::uint64_t> listed_junk_;  // see junk_listed()
    std::map<std::string, std::size_t> held_;
    bool pieces_known_ = false;
    std::size_t largest_listed_ = 0;
    bool answered_ = false;  // some request of this read succeeded
};

// Names are uniform over their first digit, so a labelled piece's size is
// binomial around the median, within a few square roots of it; one far below
// missed values, whatever its id list said.
bool looks_short(std::size_t index, std::size_t held, double median)
{
    return index >= kForeignPieces && static_cast<double>(held) + 4.0 * std::sqrt(median) + 2.0 < median;
}

// The rounds of a read in pieces, over the pieces `which` marks (the
// others are held already). Whether it came back complete.
bool read_pieces(Reader& reader, const ChannelReadLimits& limits, ChannelReadReport& cost,
                 const std::vector<bool>& which, std::size_t first_round)
{
    const std::size_t pieces = reader.labels().size();
    // The first round asks for the id lists of the pieces first and reads
    // every piece whole, all in one window: the lists (or the last read)
    // tell the size of the pieces, which sets how many whole pieces go at
    // once and paces each one (a piece whose list is on its way waits for
    // it). Then each piece read is checked against its list:
    // the list shows what the read missed (a few missing values are asked
    // for one by one, many mean the piece is read again whole). The list
    // comes from the storing node that answered first, which may lack some,
    // so it can be short as well: a piece is also read again whole when its
    // list is smaller than what was read of it (until a repeated whole read
    // brings nothing new), when it is far below its siblings, or when a
    // repeated whole read still brought new values. Later rounds ask for a
    // piece's list after reading it. No piece needs to go alone first to
    // tell how large a piece is: the id lists, which go first, tell it. The
    // foreign pieces, which anyone can fill, go in the window like the rest.
    std::vector<Job> work;
    for (std::size_t i = 0; i < pieces; ++i)
        if (which[i])
            work.push_back({Job::ids, i});
    for (std::size_t i = 0; i < pieces; ++i)
        if (which[i])
            work.push_back({Job::piece, i});
    std::vector<std::size_t> whole_reads(pieces, 0);
    std::vector<std::size_t> last_new(pieces, 0);
    // Every id the lists of a labelled piece named in this read: a list is
    // one storing node's, and the first ones, asked before any whole read,
    // come from the nodes closest to the key. And how often a read by id of
    // one of them found nothing: right after a whole read that the storing
    // nodes cut short, our node may ask nodes that do not store the key, so
    // one such read proves nothing; two in different rounds settle it.
    std::vector<std::set<std::uint64_t>> named(pieces);
    std::map<std::uint64_t, std::size_t> not_found;
    bool in_time = true;
    for (std::size_t round = 0; round < limits.rounds && !work.empty() && in_time; ++round) {
        cost.rounds = std::max(cost.rounds, first_round + round + 1);
        // Id lists of this round, by piece: asked for with the pieces.
        std::vector<std::optional<Completion>> lists(pieces);
        std::vector<bool> to_check(pieces, false);
        std::vector<Job> next;
        in_time = reader.run(work, [&](const Job& job, Completion& completion) {
            if (job.kind == Job::ids) {
                // A foreign piece's list only tells its size, for the pace:
                // those lists were seen to leave values out.
                if (completion.ok) {
                    reader.listed(job.piece_index, completion.ids.size());
                    if (job.piece_index >= kForeignPieces) {
                        reader.piece_listed(completion.ids.size());
                        named[job.piece_index].insert(completion.ids.begin(), completion.ids.end());
                    }
                }
                lists[job.piece_index] = std::move(completion);
                return;
            }
            const std::size_t fresh = reader.merge(std::move(completion.values));
            if (job.paced && completion.ok && !reader.have_id(job.id)) {
                ++not_found[job.id];
                to_check[job.piece_index] = true;
            }
            if (job.kind == Job::piece) {
                // Only a whole read that came back counts: one that failed
                // (a network gone silent) settles nothing, and the piece
                // is read again until the rounds run out, incomplete.
                if (completion.ok)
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
                to_check[job.piece_index] = true;
            }
        });
        if (!in_time)
            break;
        std::vector<Job> checks;
        for (std::size_t i = kForeignPieces; i < pieces; ++i)
            if (to_check[i] && !lists[i])
                checks.push_back({Job::ids, i});
        in_time = reader.run(checks, [&](const Job& job, Completion& completion) {
            if (completion.ok)
                named[job.piece_index].insert(completion.ids.begin(), completion.ids.end());
            lists[job.piece_index] = std::move(completion);
        });
        const double median = reader.median_held();
        for (std::size_t index = kForeignPieces; index < pieces && in_time; ++index) {
            if (!to_check[index] || !lists[index])
                continue;
            const Completion& list = *lists[index];
            const std::size_t held = reader.held(index);
            // A piece larger than a storing node answers us at once: each
            // whole read of it brings what the nodes answered first, the
            // same part again, and the node that dropped the rest is taken
            // for gone by our node. What its lists named is read by id.
            if (named[index].size() > limits.whole_piece_limit && whole_reads[index] >= 1) {
                for (const std::uint64_t id : named[index]) {
                    const auto missed = not_found.find(id);
                    if (!reader.have_id(id) && (missed == not_found.end() || missed->second < 2))
                        next.push_back({Job::one, index, id, true});
                }
                continue;
            }
            // Every reason to read a piece whole again ends: once a repeated
            // whole read brought nothing new, and at the latest after
            // kMostWholeReadsOfAPiece (a stranger who adds to a piece while
            // it is read, or fills its siblings so that it looks short,
            // would otherwise keep it read whole until the rounds ran out,
            // and the read incomplete, every cycle). Past that what the
            // list names and the read lacks is read by id.
            const bool enough = whole_reads[index] >= kMostWholeReadsOfAPiece;
            const bool still_growing = whole_reads[index] >= 2 && last_new[index] > 0 && !enough;
            if (!list.ok) {
                if (!enough)
                    next.push_back({Job::piece, index});
                continue;
            }
            if (still_growing) {
                next.push_back({Job::piece, index});
                continue;
            }
            // A list smaller than what was read is one storing node's that
            // missed some values (see Kalvor::Node::get_ids): the piece is
            // read whole again, until a whole read brings nothing new.
            const bool settled = whole_reads[index] >= 2 && (last_new[index] == 0 || enough);
            const bool list_short = list.ids.size() < held && !settled;
            if (list_short || (!settled && looks_short(index, held, median))) {
                next.push_back({Job::piece, index});
                continue;
            }
            std::vector<std::uint64_t> missing;
            for (const std::uint64_t id : list.ids)
                if (!reader.have_id(id))
                    missing.push_back(id);
            if (missing.size() > limits.single_fetch_limit && !enough)
                next.push_back({Job::piece, index});
            else
                for (const std::uint64_t id : missing) {
                    const auto missed = not_found.find(id);
                    if (!enough)
                        next.push_back({Job::one, index, id});
                    else if (missed == not_found.end() || missed->second < 2)
                        next.push_back({Job::one, index, id, true});
                }
        }
        work = std::move(next);
    }
    return in_time && work.empty();
}

// Whether `id`, found in piece `index`, has the shape of an announcement of
// ours: the first 16 hex digits of a name under that name's label, so its
// top digit is the label. Those are read first; a stranger can copy the
// shape, but then pays for each such id with a value we read once.
bool looks_like_ours(std::size_t index, std::uint64_t id)
{
    return index >= kForeignPieces && (id >> 60) == index - kForeignPieces;
}

// When a view of `values` values (names and junk), just read whole, is to be
// read whole again: after a time drawn between the backstop and twice it
// (tunables.h: kWholeReadBackstop).
Clock::duration whole_read_backstop(std::size_t values)
{
    const Clock::duration least = std::max<Clock::duration>(
        kWholeReadBackstop, kWholeReadSecondsPerValue * static_cast<long long>(values));
    std::uniform_int_distribution<Clock::rep> share(0, least.count());
    std::random_device random;
    return least + Clock::duration(share(random));
}

// Of the pieces in `samples` (by piece, ids the view holds that a list or
// a whole read of this cycle named none of), which keep what the view holds
// of them. A storing node answers an id list in one datagram, which holds
// about 7,280 ids: past that (a stranger's tiny values under one label do
// it) it never answers, our node takes the storing nodes for gone, and that
// list, the piece's whole read and every later request on the key come
// back, as success, from nodes that hold nothing. So the node is renewed and
// a few of each piece's values are read by id: one found, the piece keeps
// what the view holds (its new names wait until it can be listed again);
// none, its values went. Whether the network let it finish in time.
bool test_emptied(Reader& reader, const ChannelReadLimits& limits, std::vector<std::vector<std::uint64_t>> samples,
                  std::vector<bool>& kept, std::mt19937_64& random)
{
    std::vector<Job> tests;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::shuffle(samples[i].begin(), samples[i].end(), random);
        samples[i].resize(std::min(samples[i].size(), std::max<std::size_t>(limits.gone_sample, 1)));
        for (const std::uint64_t id : samples[i])
            tests.push_back({Job::one, i, id});
    }
    kept.assign(samples.size(), false);
    if (tests.empty())
        return true;
    reader.renew_node();
    if (!reader.run(tests, [&](const Job& job, Completion& completion) {
            reader.merge(std::move(completion.values));
            kept[job.piece_index] = kept[job.piece_index] || (completion.ok && reader.have_id(job.id));
        }))
        return false;
    for (const bool piece_kept : kept)
        if (piece_kept)
            reader.empty_list();
    return true;
}

// A cycle on the view: the id lists of every piece, the foreign ones
// included, then reads by id of what the lists and the view disagree on: an
// id listed that the view lacks (a value put since), and one the view holds
// that the list lacks (it expired, or the one storing node whose list came
// back missed it: the read by id asks every storing node, and keeps it if
// any holds it). An id known to carry no name is not read again while the
// view remembers it (ChannelView::not_names). New ids are read within
// limits.fresh_reads a cycle, those that look like ours first and the rest
// in an order drawn afresh each cycle, so that what a stranger adds costs
// what it weighs, once, and the rest waits for later cycles.
//
// A list that lacks more held ids than limits.view_settle_limit is first
// tested: limits.gone_sample of those ids, read by id, tell a storing node
// that missed them (one that came close to the key since holds only what
// was put after) from values gone. One found: the list was short, the rest
// it left out is kept, and the piece is read as any other. None found: the
// values went, and the piece is marked in `whole` to be read whole, its ids
// gone left to that read. What short lists left out is remembered by piece
// (ChannelView::short_lists), and a list that leaves out no more than that
// (and the limit) is not tested again within a value's lifetime: the nodes
// that answer first tend to answer first again.
//
// A piece whose list failed is marked too, and so is one where new ids of
// our shape and ids gone exceed the limit, at most once a value's lifetime
// (ChannelView::fresh_whole_read_at). Whether the network let it finish in
// time.
bool read_changes(Reader& reader, const ChannelReadLimits& limits, ChannelView& view,
                  std::vector<bool>& whole, const KnownNames* known)
{
    const std::size_t pieces = reader.labels().size();
    std::vector<Job> work;
    for (std::size_t i = 0; i < pieces; ++i)
        work.push_back({Job::ids, i});
    std::vector<std::optional<Completion>> lists(pieces);
    if (!reader.run(work, [&](const Job& job, Completion& completion) {
            lists[job.piece_index] = std::move(completion);
        }))
        return false;

    std::vector<std::vector<std::uint64_t>> held(pieces);
    for (const auto& [id, value] : view.values) {
        const std::size_t piece = reader.piece_of(value.label);
        if (piece < pieces)
            held[piece].push_back(id);
    }
    struct Piece {
        std::vector<std::uint64_t> fresh_ours, fresh_others, gone, sample;
        // New ids of names the caller holds, and those of them read first.
        std::vector<std::pair<std::uint64_t, std::string_view>> known;
        std::vector<std::uint64_t> known_sample;
        bool known_unconfirmed = false;  // a read of the sample failed
    };
    std::vector<Piece> changes(pieces);
    std::mt19937_64 random(std::random_device {}());
    // A list that names nothing of a piece the view holds values in may be
    // a lie our own node tells (test_emptied). What the piece's recent short
    // lists left out, found stored then, is kept as ever (below).
    std::vector<std::vector<std::uint64_t>> emptied(pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        if (!lists[i] || !lists[i]->ok || !lists[i]->ids.empty() || held[i].empty())
            continue;
        const auto known_short = view.short_lists.find(reader.labels()[i]);
        const bool short_known = known_short != view.short_lists.end() && !reader.forgotten(known_short->second.found_at);
        for (const std::uint64_t id : held[i])
            if (!short_known || known_short->second.left_out.count(id) == 0)
                emptied[i].push_back(id);
        if (short_known && emptied[i].size() <= limits.view_settle_limit)
            emptied[i].clear();
    }
    std::vector<bool> kept;
    if (!test_emptied(reader, limits, std::move(emptied), kept, random))
        return false;
    // New ids of names the caller holds, taken for those names unread once
    // a sample of them is found standing.
    Kalvor::StoredValues known_listed;
    std::vector<Job> samples;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (!lists[i] || !lists[i]->ok) {
            whole[i] = true;
            continue;
        }
        if (kept[i])
            continue;
        Piece& piece = changes[i];
        const std::set<std::uint64_t> listed(lists[i]->ids.begin(), lists[i]->ids.end());
        for (const std::uint64_t id : listed) {
            if (view.not_names.count(id) != 0) {
                reader.junk_listed(id);
            } else if (view.values.count(id) == 0) {
                const auto name = known != nullptr ? known->find(id) : KnownNames::const_iterator {};
                if (known != nullptr && name != known->end() && i >= kForeignPieces &&
                    Kalvor::piece_label_of(name->second) == reader.labels()[i])
                    piece.known.emplace_back(id, name->second);
                else
                    (looks_like_ours(i, id) ? piece.fresh_ours : piece.fresh_others).push_back(id);
            }
        }
        for (const std::uint64_t id : held[i])
            if (listed.count(id) == 0)
                piece.gone.push_back(id);
        // A list that names ids of held names where nothing stands (one
        // storing node's, which may be a stranger's) would have them taken
        // for names standing: a few are read first.
        std::shuffle(piece.known.begin(), piece.known.end(), random);
        for (std::size_t k = 0; k < piece.known.size() && k < limits.gone_sample; ++k) {
            piece.known_sample.push_back(piece.known[k].first);
            samples.push_back({Job::one, i, piece.known[k].first});
        }
        // The same short list as a recent cycle's: what it left out then
        // was found stored.
        const auto known_short = view.short_lists.find(reader.labels()[i]);
        if (known_short != view.short_lists.end() && !reader.forgotten(known_short->second.found_at)) {
            const std::set<std::uint64_t>& left_out = known_short->second.left_out;
            std::vector<std::uint64_t> rest;
            for (const std::uint64_t id : piece.gone)
                if (left_out.count(id) == 0)
                    rest.push_back(id);
            if (rest.size() <= limits.view_settle_limit)
                piece.gone = std::move(rest);
        }
        if (piece.gone.size() > limits.view_settle_limit) {
            if (limits.gone_sample == 0) {
                whole[i] = true;
                continue;
            }
            std::shuffle(piece.gone.begin(), piece.gone.end(), random);
            piece.sample.assign(piece.gone.begin(),
                                piece.gone.begin() + std::min(piece.gone.size(), limits.gone_sample));
            for (const std::uint64_t id : piece.sample)
                samples.push_back({Job::one, i, id});
        }
    }
    // The tests of short lists go first: what they find decides what else
    // is read.
    if (!samples.empty() && !reader.run(samples, [&](const Job& job, Completion& completion) {
            reader.merge(std::move(completion.values));
            if (completion.ok)
                return;
            Piece& piece = changes[job.piece_index];
            if (std::find(piece.known_sample.begin(), piece.known_sample.end(), job.id) != piece.known_sample.end())
                piece.known_unconfirmed = true;
            else
                whole[job.piece_index] = true;
        }))
        return false;

    std::vector<Job> reads;
    std::vector<Job> ours, others;
    std::set<std::uint64_t> unconfirmed;  // held by the view, left to a read to confirm
    for (std::size_t i = 0; i < pieces; ++i) {
        Piece& piece = changes[i];
        const std::string& label = reader.labels()[i];
        if (!piece.sample.empty()) {
            const bool short_list = std::any_of(piece.sample.begin(), piece.sample.end(),
                                                [&](std::uint64_t id) { return reader.have_id(id); });
            if (whole[i]) {
                // A test that failed tells nothing: the piece is read whole,
                // keeping what the view holds, as after any failed read.
            } else if (!short_list) {
                unconfirmed.insert(piece.gone.begin(), piece.gone.end());
                whole[i] = true;
                view.short_lists.erase(label);
            } else {
                unconfirmed.insert(piece.sample.begin(), piece.sample.end());
                // Added to what earlier short lists of the piece left out, of
                // what the view still holds: the node that answers first
                // is not always the same one.
                ChannelView::ShortList& remembered = view.short_lists[label];
                std::set<std::uint64_t> left_out(piece.gone.begin(), piece.gone.end());
                if (!reader.forgotten(remembered.found_at))
                    for (const std::uint64_t id : remembered.left_out)
                        if (view.values.count(id) != 0)
                            left_out.insert(id);
                remembered = {std::move(left_out), reader.began()};
            }
            piece.gone.clear();  // the rest of what a short list left out is kept
        }
        if (whole[i])
            continue;
        // The sample standing, the rest is taken unread; otherwise every
        // one is a new id as any other, read by id within the share.
        const bool known_standing =
            !piece.known_unconfirmed && std::all_of(piece.known_sample.begin(), piece.known_sample.end(),
                                                    [&](std::uint64_t id) { return reader.have_id(id); });
        for (const auto& [id, name] : piece.known) {
            if (reader.have_id(id))
                continue;
            if (known_standing)
                known_listed.push_back({id, label, Kalvor::Blob(name.begin(), name.end())});
            else
                piece.fresh_ours.push_back(id);
        }
        if (piece.fresh_ours.size() + piece.gone.size() > limits.view_settle_limit) {
            const auto last = view.fresh_whole_read_at.find(label);
            if (last == view.fresh_whole_read_at.end() || reader.forgotten(last->second)) {
                view.fresh_whole_read_at[label] = reader.began();
                whole[i] = true;
                continue;
            }
        }
        for (const std::uint64_t id : piece.gone) {
            reads.push_back({Job::one, i, id});
            unconfirmed.insert(id);
        }
        for (const std::uint64_t id : piece.fresh_ours)
            ours.push_back({Job::one, i, id});
        for (const std::uint64_t id : piece.fresh_others)
            others.push_back({Job::one, i, id});
    }
    // The new ids within the cycle's share: ours first, then the others,
    // each in an order of this cycle's own, so that none is always last.
    std::shuffle(ours.begin(), ours.end(), random);
    std::shuffle(others.begin(), others.end(), random);
    std::size_t share = limits.fresh_reads;
    for (const std::vector<Job>* fresh : {&ours, &others})
        for (const Job& job : *fresh)
            if (share > 0) {
                reads.push_back(job);
                --share;
            }
    // A piece read whole again keeps what the view holds of it as well: such
    // a read can come back short, and only a read by id or the next whole
    // read of the channel tells that a value is gone. What a test of its
    // list found gone is left to the whole read.
    reader.seed(view, std::vector<bool>(pieces, false), unconfirmed);
    reader.merge(std::move(known_listed));
    return reader.run(reads, [&](const Job& job, Completion& completion) {
        reader.merge(std::move(completion.values));
        // A read that failed settles nothing: the piece is read whole.
        if (!completion.ok)
            whole[job.piece_index] = true;
    });
}

}  // namespace

ChannelNames read_channel_names(Kalvor::Node& node, const std::string& key, const ChannelReadLimits& limits,
                                ChannelReadReport* report, ChannelView* view, const KnownNames* known)
{
    ChannelReadReport local_report;
    ChannelReadReport& cost = report ? *report : local_report;
    cost = {};
    Reader reader(node, key, limits, cost);
    const std::size_t pieces = reader.labels().size();
    const auto began = ChannelView::Clock::now();
    // `by_lists`: the id lists of every piece vouched for what was read.
    const auto finish = [&](bool complete, bool whole_read, bool by_lists) {
        cost.complete = complete;
        cost.dropped = reader.dropped(cost.dropped_ids);
        if (view) {
            reader.store(*view);
            view->known = complete;
            view->largest_piece = reader.largest_labelled_held();
            if (whole_read)
                view->next_whole_read_at = began + whole_read_backstop(view->values.size() + view->not_names.size());
            if (complete && by_lists)
                view->lists_read_at = began;
        }
        return reader.take();
    };

    // Every request on one key waits for the one before it in OpenDHT (a
    // search sends one query at a time), so what a read costs is the number
    // of its requests. A channel that was small at the last complete read is
    // first listed whole (one request), and if the list shows it changed and
    // still small, read with one plain get, which gathers what every storing
    // node holds and stops past limits.small_channel values: a channel that
    // small is read whole by it, at the price of two. One not known to be small
    // is read in pieces: on a large channel the plain get has every storing
    // node send its values one request each, past the limit on requests from
    // one address, and the pieces read next came back short
    // (docs/benchmarks.md, steady_cycle_bench).
    //
    // A get's count of values proves nothing (OpenDHT cuts a get of a key
    // with many values short and reports success): the channel counts as
    // small only when a read the id lists vouched for found it so, within a
    // value's lifetime; the get goes only on a channel with no more values
    // that are no names than limits.small_channel_junk (junk is what a
    // stranger adds to make the get come back cut, and the get would bring
    // every byte of it each time, where the lists pay for it once), and it
    // must bring back every name that read found and every id the list
    // named. Otherwise the read goes on by the lists of the pieces. A list
    // that names just what the view holds, junk or not, is the read.
    const bool try_whole = limits.small_channel > 0 && view && view->known &&
                           view->values.size() + view->not_names.size() <= limits.small_channel &&
                           began - view->lists_read_at < kSmallChannelTrusted;
    if (try_whole) {
        cost.rounds = 1;  // the first round, whichever way it goes on
        // The ids of the whole channel first, one request a storing node:
        // the plain get has every storing node send each value it holds on
        // a request of its own, all at once, however many there are (its
        // stop past limits.small_channel only ends the wait). So it goes
        // only while the list shows the channel small, and not at all when
        // the list (another node's) names just what the view holds (until
        // the view's next whole read is due): a fleet's first cycles grew a
        // channel from small to 2,000 between two reads, and each daemon's
        // get then sent every storing node 1,100-1,800 requests in one
        // second.
        std::optional<Completion> listed;
        const bool listed_in_time = reader.run(std::vector<Job> {{Job::all_ids, 0}}, [&](const Job&, Completion& completion) {
            listed = std::move(completion);
        });
        // The list fails when no storing node answered, and when each holds
        // more than one datagram lists (a stranger stuffed the channel since):
        // the read goes on by the lists of the pieces, which keep what the
        // view holds, and on a silent network end after one more failure.
        const bool list_ok = listed_in_time && listed && listed->ok;
        const std::vector<std::uint64_t> none;
        const std::vector<std::uint64_t>& ids = list_ok ? listed->ids : none;  // ascending, distinct
        if (list_ok && ids.size() <= limits.small_channel) {
            bool unchanged = began < view->next_whole_read_at &&
                             ids.size() == view->values.size() + view->not_names.size();
            for (std::size_t i = 0; i < ids.size() && unchanged; ++i)
                unchanged = view->values.count(ids[i]) != 0 || view->not_names.count(ids[i]) != 0;
            // A list is the first answer that names any id (see
            // Kalvor::Node::get_ids), and a node that stores values of the
            // key answers first itself: after an outage the daemon's node
            // listed what it had stored before, and a network come back
            // with other values was not seen for as long as those lived.
            unchanged = unchanged && !node.stores_values_of(key);
            if (unchanged) {
                for (const std::uint64_t id : ids)
                    if (view->not_names.count(id) != 0)
                        reader.junk_listed(id);
                reader.seed(*view, std::vector<bool>(pieces, false), {});
                return finish(true, false, true);
            }
        }
        // The get brings every byte of every value, junk too, where the
        // lists of the pieces pay for junk once.
        const bool get_small =
            list_ok && ids.size() <= limits.small_channel && view->not_names.size() <= limits.small_channel_junk;
        if (get_small) {
            bool small = false;
            bool failed = false;
            const bool in_time = reader.run(std::vector<Job> {{Job::whole, 0}}, [&](const Job&, Completion& completion) {
                const std::size_t got = completion.values.size();
                failed = !completion.ok;
                reader.merge(std::move(completion.values));
                small = completion.ok && got + reader.dropped().total() <= limits.small_channel;
            });
            for (const auto& entry : view->values)
                small = small && reader.have_id(entry.first);
            for (const std::uint64_t id : ids)
                small = small && reader.have_id(id);
            if (failed || !in_time)
                return finish(false, false, false);
            if (small)
                return finish(true, true, true);
        }
    }
    if (view && view->known) {
        reader.piece_listed(view->largest_piece);
        reader.expect(view->values.size() + view->not_names.size());
    }

    // A large channel known from the last read, before its backstop whole
    // read is due: only what changed is read.
    std::vector<bool> whole(pieces, true);
    const bool changes_only = view && view->known && limits.use_view && began < view->next_whole_read_at;
    if (changes_only) {
        std::fill(whole.begin(), whole.end(), false);
        cost.rounds = 1;
        if (!read_changes(reader, limits, *view, whole, known))
            return finish(false, false, false);
    }
    const bool any_whole = std::find(whole.begin(), whole.end(), true) != whole.end();
    bool complete = !any_whole || read_pieces(reader, limits, cost, whole, changes_only ? 1 : 0);
    // A whole read of a known channel that found nothing in a piece the view
    // holds values in: tested as an empty list is (test_emptied).
    if (complete && view && view->known && !changes_only) {
        std::vector<std::vector<std::uint64_t>> emptied(pieces);
        std::vector<Kalvor::StoredValues> held_before(pieces);
        for (const auto& [id, value] : view->values) {
            const std::size_t piece = reader.piece_of(value.label);
            if (piece < pieces && reader.held(piece) == 0) {
                emptied[piece].push_back(id);
                held_before[piece].push_back({id, value.label, Kalvor::Blob(value.name.begin(), value.name.end())});
            }
        }
        std::mt19937_64 random(std::random_device {}());
        std::vector<bool> kept;
        complete = test_emptied(reader, limits, std::move(emptied), kept, random);
        for (std::size_t i = 0; i < pieces && complete; ++i)
            if (kept[i])
                reader.merge(std::move(held_before[i]));
    }
    return finish(complete, !changes_only, true);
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
