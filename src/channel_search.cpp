// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel_search.h"

#include "channel_memory.h"
#include "channel_read.h"
#include "console.h"
#include "crypto/sha2.h"
#include "fetch_policy.h"
#include "message_store.h"
#include "progress.h"
#include "shared_names.h"
#include "store_writer.h"
#include "window_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace bildirim {

namespace {

// What the read of one message key brought. Anyone can put anything under
// any key of a public DHT: only a value that hashes to the name is the
// message. A forged value stored here would count as present for ever and
// hide the real one.
struct Found {
    bool any = false;       // some value came at all
    bool matched = false;   // one hashed to the name: `content`
    bool cut_short = false; // given up at the forged allowance
    std::size_t forged = 0;        // values that did not hash to the name
    std::size_t forged_bytes = 0;
    std::size_t held = 0;          // candidate contents copied: 0 or 1
    std::string content;
    bool own_id_taken = false;           // another value stood under the name's own id
    bool listed = false;                 // the key's id list came back
    std::vector<std::uint64_t> ids;      // what it named
    std::vector<std::pair<std::uint64_t, std::size_t>> forged_ids;  // listed ids read and found forged, and their sizes
    std::size_t known_forged_bytes = 0;  // of those left out of the list, read at earlier tries
};

// Takes one value that arrived, already hashed (`genuine`); whether the
// read goes on. Each value is verified as it arrives and only the match is
// copied, so a fetch holds at most one candidate; the read ends at the
// match, or once forgeries reach `allowance` bytes. A value of another type
// (`other_type`) is no content of any kind, forged or not: it counts only
// against the allowance, since it cost as much to receive.
bool take(Found& found, bool genuine, bool other_type, const Kalvor::Blob& value, std::size_t allowance)
{
    if (found.matched || found.cut_short)
        return false;
    if (other_type) {
        found.forged_bytes += value.size();
        found.cut_short = found.forged_bytes >= allowance;
        return !found.cut_short;
    }
    found.any = true;
    if (genuine) {
        found.matched = true;
        found.content.assign(value.begin(), value.end());
        found.held = 1;
        return false;
    }
    ++found.forged;
    found.forged_bytes += value.size();
    if (found.forged_bytes >= allowance) {
        found.cut_short = true;
        return false;
    }
    return true;
}

// Whether `value` is the message `name`: it hashes to the name, and it is
// no larger than a message a store may hold. A stranger can put a little
// more than that under an id OpenDHT packs short; stored, it would fail to
// publish in every cycle for ever.
bool hashes_to(const Kalvor::Blob& value, const std::string& name)
{
    return value.size() <= kMaxMessageSize && sha256(value.data(), value.size()) == name;
}

// Prints what the fetch of `name` found and stores the match (or takes the
// outcome of its write ahead, if any); `policy` (if any) learns whether the
// write succeeded. Whether it was stored.
bool report_fetch(const std::string& name, const Found& found, FetchPolicy* policy = nullptr,
                  StoreWriter::Pending* written_ahead = nullptr)
{
    if (!found.any) {
        print_line(name + " içerik arama bulunamadı!", Priority::notice);
        return false;
    }
    if (!found.matched) {
        print_line(name + " içerik uyumsuz", Priority::notice);
        return false;
    }
    const Status written =
        written_ahead != nullptr ? written_ahead->wait() : write_message_file(name, found.content);
    const bool stored = written.ok();
    print_line(found.content, Priority::info);
    if (!stored)
        print_hata_line(name + ": message file not written: " + written.message());
    if (policy != nullptr) {
        if (stored)
            policy->written(name);
        else
            policy->write_failed(name);
    }
    return stored;
}

// The warning line of a read that dropped values, at most one a cycle.
void report_dropped(const DroppedValues& dropped)
{
    if (dropped.total() == 0)
        return;
    std::string why;
    const auto part = [&why](std::size_t count, const char* what) {
        if (count == 0)
            return;
        if (!why.empty())
            why += ", ";
        why += std::to_string(count) + " " + what;
    };
    part(dropped.length, "not 64 bytes long");
    part(dropped.upper_case, "with upper-case hex digits");
    part(dropped.control, "with control bytes (line feeds, escapes, zero bytes)");
    part(dropped.other, "with other bytes that are not lowercase hex digits");
    part(dropped.other_type, "not of the plain value type");
    const std::size_t total = dropped.total();
    print_hata_warning("dropped " + std::to_string(total) + (total == 1 ? " value" : " values") +
                       " under the channel key that " + (total == 1 ? "is no message name (" : "are not message names (") +
                       why + ")");
}

// One announcement between being read and being handled.
struct Announcement {
    enum Kind {
        Skipped,  // not a usable file name (no message name reaches here)
        Present,  // its file could be opened
        Fetch,    // its content read is in flight or done
        Waiting,  // the same name's fetch ahead of it decides what it is
        Held,     // not fetched this cycle: no room above the store's
                  // reserve, backing off after a failed write, missed
                  // before and not due or past the cycle's retries, or one
                  // fetch too many of those whose allowance grew (listed,
                  // not fetched)
    };
    std::string name;
    Kind kind = Skipped;
    bool heavy = false;                 // Fetch: of a name whose allowance grew
    bool by_id = false;                 // Fetch: the read of the name's own id is in flight
    bool by_id_missed = false;          // Fetch: its own id did not hold the content
    bool placed = false;                // Fetch: it holds one of kWholeKeyReadsInFlight places
    bool listing = false;               // Fetch: the id list of its key is in flight
    bool by_listed_id = false;          // Fetch: the read of one listed id is in flight
    std::size_t forged_bytes_before = 0;  // Fetch: the forged bytes when that read began
    std::vector<std::uint64_t> ids;     // Fetch: listed ids still to read, one at a time
    bool got_whole = false;             // Fetch: the whole key was got after its list ran out
    bool ended = false;                 // Fetch: the read is over
    std::shared_ptr<Found> found;       // Fetch: written under the window's lock
    // Fetch: its verified content, being written ahead of its turn.
    std::shared_ptr<StoreWriter::Pending> written_ahead;
};

class Receiver : public NoDeadline {
public:
    Receiver(Kalvor::Node& node, const std::vector<const std::string*>& announcements,
             const std::unordered_set<std::string_view>& announced_by_id, ChannelMemory& memory,
             const ReceiveOptions& options, std::ofstream& network_list)
        : node_(node),
          announcements_(announcements),
          announced_by_id_(announced_by_id),
          policy_(memory.fetch()),
          backoff_(memory.backoff()),
          window_(paced(options.window, node), node.wait_bound(), options.stats),
          stats_(options.stats),
          lookahead_(16 * window_.capacity()),
          network_list_(network_list),
          counts_(options.counts),
          progress_(options.progress),
          edit_key_list_(options.edit_key_list),
          next_progress_(std::chrono::steady_clock::now() + kProgressEvery),
          writer_(options.writer != nullptr ? *options.writer : own_writer_)
    {
    }

    void run() { run_on_window(window_, *this); }

    bool finished() const { return pending_.empty() && next_ == announcements_.size(); }

    bool ended(const std::vector<OperationWindow::Ended>& ended)
    {
        for (const OperationWindow::Ended& end : ended) {
            Announcement& a = pending_.at(end.slot);
            if (a.listing) {
                a.listing = false;
                if (a.found->listed)
                    take_listed_ids(a);
                if (read_behind_list(end.slot, a))
                    continue;
            } else if (a.by_listed_id) {
                a.by_listed_id = false;
                charge_listed_id_read(a);
                if (!a.found->matched && !a.found->cut_short && read_behind_list(end.slot, a))
                    continue;
            }
            if (a.by_id) {
                a.by_id = false;
                if (!a.found->matched) {
                    // Not where holders of ours put it. Holders of ours put
                    // it under another id only when another value took
                    // this one: with nothing at all there (every storing
                    // node was asked), a first try ends here, for a
                    // stranger can announce thousands of names of our shape
                    // with nothing behind them. Otherwise, or once the name
                    // missed before, it may stand under another id (ours
                    // moved off a taken id, a plain peer's), and the rest
                    // of the key is read.
                    a.by_id_missed = true;
                    if (!a.found->own_id_taken && !backoff_.missed_before(a.name)) {
                        end_read(a);
                        continue;
                    }
                    read_whole_key(end.slot, a);
                    continue;
                }
            }
            end_read(a);
        }
        return true;
    }

private:
    void end_read(Announcement& a)
    {
        a.ended = true;
        window_.hold(static_cast<long long>(a.found->content.size()));
        // Written now, on the writer's threads, while the stage goes
        // on; the content stays as it is from here on.
        if (a.found->matched && policy_.room_to_write_ahead(fetches_ahead_))
            a.written_ahead = writer_.write(a.name, std::shared_ptr<const std::string>(a.found, &a.found->content));
        if (a.placed) {
            a.placed = false;
            --doubtful_in_flight_;
            start_queued_whole_reads();
        }
    }

    static WindowSettings paced(WindowSettings settings, const Kalvor::Node& node)
    {
        if (settings.paced_by_network)
            settings.starts_per_second = fetch_starts_per_second(node.contacts().good);
        return settings;
    }

    // Whether a name the store lacks is due for a fetch in this cycle: not
    // backed off after a failed write, nor after fetches that found nothing.
    bool fetch_due(const std::string& name) const { return !policy_.backing_off(name) && backoff_.due(name); }

    // Whether it is fetched now: due, and with room above the reserve.
    bool may_fetch(const std::string& name)
    {
        if (!fetch_due(name))
            return false;
        const bool room = policy_.room_to_fetch(fetches_ahead_);
        report_stop();
        return room;
    }

    // The line of the policy's stop, printed where it stopped.
    void report_stop()
    {
        const std::string line = policy_.take_stop_line();
        if (!line.empty())
            print_hata_line(line);
    }

    // A fetch of `name` would be one too many in flight of those whose
    // allowance grew: each may hold that much while it runs.
    bool heavy_waits(const std::string& name) const
    {
        return heavy_ >= kRetriesInFlight && backoff_.heavy(name);
    }

public:
    // Classifies announcements ahead of the one being handled and starts
    // their fetches, as far as the window allows.
    void start_more()
    {
        start_queued_whole_reads();
        if (!renewed_when_heavy())
            return;
        while (next_ < announcements_.size() && pending_.size() < lookahead_ &&
               fetches_ahead_ < window_.capacity()) {
            const std::string& name = *announcements_[next_];
            pending_.push(Announcement {});
            Announcement& a = pending_.back();
            a.name = name;
            if (!is_usable_file_name(a.name))
                a.kind = Announcement::Skipped;
            else if (fetching_.count(a.name) != 0)
                a.kind = Announcement::Waiting;
            else if (message_file_opens(a.name))
                a.kind = Announcement::Present;
            else if (heavy_waits(a.name))
                a.kind = Announcement::Held;  // never holds back the names behind it
            else if (may_fetch(a.name))
                start_fetch(next_, a);
            else
                a.kind = Announcement::Held;
            ++next_;
        }
    }

private:
    // A node that made many searches grows heavy and slow: OpenDHT keeps
    // each one for an hour and every get walks them (20,000 reads of keys
    // where nothing stands: 71 s and 165 MB more on one node, 11 s and
    // flat memory on one renewed every 1,000 operations). So within a long
    // stage too the reading node is renewed once it has started
    // kRenewWithinStageAfter, while at least half of the fetches handled
    // since found nothing: no new fetch starts until what is in flight has
    // ended, then the node starts afresh, its routing table carried over.
    // Such a drain costs a catch-up time over a slow network (fetches of
    // 10,000 messages took about three times as long), so one that brings
    // what it reads keeps its searches until the next cycle's renewal; a
    // stranger's names with nothing behind them cost memory no more. A
    // drain longer than kRenewalDrain is given up, and the stage goes on
    // with the old node for as many operations again. Whether new fetches
    // may start.
    bool renewed_when_heavy()
    {
        if (node_.operations() < renew_at_ || 2 * missed_since_renewal_ < handled_since_renewal_ ||
            handled_since_renewal_ == 0) {
            draining_since_ = {};  // a drain begun for a renewal no longer due
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (window_.in_flight() == 0) {
            node_.renew();
            renew_at_ = kRenewWithinStageAfter;
            draining_since_ = {};
            missed_since_renewal_ = handled_since_renewal_ = 0;
            return true;
        }
        if (draining_since_ == std::chrono::steady_clock::time_point {})
            draining_since_ = now;
        if (now - draining_since_ < kRenewalDrain)
            return false;
        renew_at_ = node_.operations() + kRenewWithinStageAfter;
        draining_since_ = {};
        missed_since_renewal_ = handled_since_renewal_ = 0;
        return true;
    }

    void start_fetch(std::size_t index, Announcement& a)
    {
        a.kind = Announcement::Fetch;
        a.found = std::make_shared<Found>();
        a.heavy = backoff_.heavy(a.name);
        heavy_ += a.heavy ? 1 : 0;
        fetching_[a.name] = index;
        ++fetches_ahead_;
        // A name announced under its own id was announced by a holder of
        // ours, which puts the content under that id too: that one value is
        // read first, so that forgeries under other ids cost nothing.
        if (announced_by_id_.count(a.name) != 0 && Kalvor::value_id_of(a.name) != 0)
            read_own_id(index, a);
        else
            read_whole_key(index, a);
    }

    void read_own_id(std::size_t index, Announcement& a)
    {
        a.by_id = true;
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.get_by_id(
            a.name, Kalvor::value_id_of(a.name),
            [ticket, found = a.found](bool, Kalvor::StoredValues values) {
                if (!values.empty())
                    ticket.update([&] {
                        found->any = true;
                        found->matched = true;
                        found->content.assign(values.front().data.begin(), values.front().data.end());
                        found->held = 1;
                    });
                ticket.finish();
            },
            // Hashed on the runner's thread: only the message is kept.
            [ticket, found = a.found, name = a.name](std::uint64_t, bool other_type, const Kalvor::Blob& value) {
                const bool genuine = !other_type && hashes_to(value, name);
                if (!genuine)
                    ticket.update([&] {
                        found->own_id_taken = true;
                        // A forgery came, as it would in any other read.
                        found->any = found->any || !other_type;
                    });
                return genuine;
            });
    }

    // Every storing node sends every value of a key it is asked for, and a
    // read that stops at its allowance does not stop replies already on
    // their way. A whole key read because the name's own id did not hold
    // its content (announced as ours, yet not where holders of ours put it),
    // or of a name that missed before, is where a stranger's forgeries
    // stand (a doubtful read). Its id list, a datagram a storing node
    // whatever the key holds, is asked for at once; only the reads of the
    // values behind it hold one of kWholeKeyReadsInFlight places, the
    // others waiting their turn in the window without holding back any
    // other read. So names with nothing behind them, however many, never
    // wait for a place. Plain peers' names, whose content stands under ids
    // of their own, are read whole at once.
    void read_whole_key(std::size_t index, Announcement& a)
    {
        if (a.by_id_missed || backoff_.missed_before(a.name))
            start_id_list(index, a);
        else
            start_whole_get(index, a);
    }

    // What is left of a doubtful read once its list came back, or one
    // listed id was read: the next listed id, or the whole key (when no
    // list came back, or past the list: whole_past_list_due). Whether a
    // read started or waits for a place; false when nothing is left.
    bool read_behind_list(std::size_t index, Announcement& a)
    {
        if (a.ids.empty() && a.found->listed && !whole_past_list_due(a))
            return false;
        if (!a.placed) {
            if (doubtful_in_flight_ >= kWholeKeyReadsInFlight) {
                whole_queue_.push_back(index);
                return true;
            }
            a.placed = true;
            ++doubtful_in_flight_;
            if (stats_)
                stats_->max_doubtful_reads = std::max(stats_->max_doubtful_reads, doubtful_in_flight_);
        }
        if (!read_next_listed_id(index, a)) {
            a.got_whole = a.found->listed;
            start_whole_get(index, a);
        }
        return true;
    }

    void start_queued_whole_reads()
    {
        while (!whole_queue_.empty() && doubtful_in_flight_ < kWholeKeyReadsInFlight && window_.has_room()) {
            const std::size_t index = whole_queue_.front();
            whole_queue_.pop_front();
            Announcement& a = pending_.at(index);
            // Nothing it waited on changes while it waits; should it have
            // nothing left to read all the same, its read ends here.
            if (!read_behind_list(index, a))
                end_read(a);
        }
    }

    // Where forgeries stand, the key is read one value at a time: first its
    // id list (one datagram a storing node), then each listed id, in an order
    // drawn afresh each cycle, until the content, the forged allowance or
    // the end of the list. A get of the whole key has every storing node
    // send every value at once, and the replies on their way when the read
    // stops still arrive: at 50 forged values of 60 KB a name, tens of
    // megabytes a read. One id at a time, what can still be on its way is
    // one value from each storing node.
    void start_id_list(std::size_t index, Announcement& a)
    {
        a.listing = true;
        const OperationWindow::Ticket ticket = window_.start(index);
        node_.get_ids(a.name, "", [ticket, found = a.found](bool ok, std::vector<std::uint64_t> ids) {
            ticket.update([&] {
                found->listed = ok;
                found->ids = std::move(ids);
            });
            ticket.finish();
        });
    }

    // The listed ids still to read: the name's own id was read already when
    // it was announced by it.
    void take_listed_ids(Announcement& a)
    {
        a.ids = std::move(a.found->ids);
        if (edit_key_list_)
            edit_key_list_(a.name, a.ids);
        if (a.by_id_missed)
            a.ids.erase(std::remove(a.ids.begin(), a.ids.end(), Kalvor::value_id_of(a.name)), a.ids.end());
        // Forgeries read at an earlier try are not read again: they still
        // count as forgeries seen, so the outcome prints as it did then.
        const auto known = std::remove_if(a.ids.begin(), a.ids.end(), [&](std::uint64_t id) {
            std::size_t bytes = 0;
            const bool forged = backoff_.known_forged(a.name, id, &bytes);
            a.found->known_forged_bytes += forged ? bytes : 0;
            return forged;
        });
        a.found->any = a.found->any || known != a.ids.end();
        a.ids.erase(known, a.ids.end());
        std::shuffle(a.ids.begin(), a.ids.end(), random_);
    }

    // A read of one listed id that did not bring the content costs its
    // search and its requests at every storing node whatever the value
    // weighs, or when nothing stood there at all: it counts against the
    // forged allowance as kListedIdReadBytes at least, so a key under
    // which a stranger put thousands of empty values (or a list naming
    // thousands of ids of nothing) is read a bounded number of ids a try.
    void charge_listed_id_read(Announcement& a)
    {
        Found& found = *a.found;
        if (found.matched || found.cut_short)
            return;
        const std::size_t weighed = found.forged_bytes - a.forged_bytes_before;
        if (weighed < kListedIdReadBytes)
            found.forged_bytes += kListedIdReadBytes - weighed;
        found.cut_short = found.forged_bytes >= backoff_.forged_allowance(a.name);
    }

    // Starts the read of the next listed id; false when none is left.
    bool read_next_listed_id(std::size_t index, Announcement& a)
    {
        if (a.ids.empty())
            return false;
        const std::uint64_t id = a.ids.back();
        a.ids.pop_back();
        a.by_listed_id = true;
        a.forged_bytes_before = a.found->forged_bytes;
        if (stats_)
            ++stats_->listed_id_reads;
        const OperationWindow::Ticket ticket = window_.start(index);
        const std::size_t allowance = backoff_.forged_allowance(a.name);
        node_.get_by_id(
            a.name, id, [ticket](bool, Kalvor::StoredValues) { ticket.finish(); },
            // Verified and taken on the runner's thread; nothing is kept
            // for the completion.
            [ticket, found = a.found, name = a.name, allowance](std::uint64_t value_id, bool other_type,
                                                                      const Kalvor::Blob& value) {
                const bool genuine = !other_type && hashes_to(value, name);
                ticket.update([&] {
                    take(*found, genuine, other_type, value, allowance);
                    if (!genuine && !other_type)
                        found->forged_ids.emplace_back(value_id, value.size());
                });
                return false;
            });
        return true;
    }

    // The list ran out without the content: see FetchBackoff::whole_get_due.
    // Not when what it listed was forgeries of the first allowance already,
    // read now or at an earlier try: every storing node would send them all
    // again. Nor for a name
    // announced under its own id with nothing there (every storing node was
    // asked for that id): a holder of ours puts the content elsewhere only
    // when another value took the id, so this is a name without content,
    // and a stranger can announce thousands of them.
    bool whole_past_list_due(const Announcement& a) const
    {
        return !a.got_whole && a.found->forged_bytes + a.found->known_forged_bytes < backoff_.first_allowance() &&
               !(a.by_id_missed && !a.found->own_id_taken) && backoff_.whole_get_due(a.name);
    }

    void start_whole_get(std::size_t index, Announcement& a)
    {
        if (stats_)
            ++stats_->whole_key_gets;
        const OperationWindow::Ticket ticket = window_.start(index);
        const std::size_t allowance = backoff_.forged_allowance(a.name);
        node_.get(
            a.name,
            [ticket, found = a.found, name = a.name, allowance](const Kalvor::Blob& value, bool other_type) {
                // Hashed on the runner's thread, outside the window's lock;
                // a value of another type is never the message.
                const bool genuine = !other_type && hashes_to(value, name);
                bool more = false;
                const bool open = ticket.update([&] { more = take(*found, genuine, other_type, value, allowance); });
                return open && more;
            },
            [ticket](bool) { ticket.finish(); });
    }

public:
    // Handles announcements in order while the first can be handled.
    void hand_on()
    {
        while (!pending_.empty()) {
            Announcement& a = pending_.front();
            if (a.kind == Announcement::Waiting) {
                // Now that the fetch before it has been handled, the file
                // tells what the one-by-one order would have seen.
                if (message_file_opens(a.name)) {
                    a.kind = Announcement::Present;
                } else {
                    // Not held to the retry limit: the fetches it would
                    // wait for may stand behind it.
                    if (!window_.has_room())
                        return;
                    if (may_fetch(a.name))
                        start_fetch(pending_.first(), a);
                    else
                        a.kind = Announcement::Held;
                }
            }
            if (a.kind == Announcement::Fetch && !a.ended)
                return;
            handle(a);
            pending_.pop();
        }
    }

private:
    void handle(Announcement& a)
    {
        if (a.kind == Announcement::Skipped)
            return;
        network_list_ << a.name << '\n';
        print_line("bulunan_mesaj_anahtarlar:" + a.name, Priority::debug);
        if (a.kind == Announcement::Present) {
            print_line(a.name + " zaten dosya mevcut!", Priority::debug);
        } else if (a.kind == Announcement::Held) {
            // Not tried in this cycle: no fetch, so no fetch outcome.
            if (stats_)
                ++stats_->fetches_deferred;
        } else {
            const Found& found = *a.found;
            // Content that no longer fits is dropped unprinted, as if it had
            // not been fetched.
            // A content written ahead had room to spare when it was.
            const bool room = found.matched && !a.written_ahead && policy_.room_to_write(found.content.size());
            report_stop();
            if (!found.matched || a.written_ahead || room) {
                print_line(a.name + " Mesaj dosyası içerik oluşturulacak.", Priority::info);
                if (report_fetch(a.name, found, &policy_, a.written_ahead.get())) {
                    ++fetched_;
                    if (counts_ != nullptr)
                        ++counts_->fetched;
                }
                ++handled_since_renewal_;
                if (found.matched) {
                    backoff_.found(a.name);
                } else {
                    backoff_.missed(a.name, found.cut_short, a.got_whole, found.forged_ids);
                    ++missed_since_renewal_;
                }
            }
            if (stats_) {
                stats_->max_candidates_held = std::max(stats_->max_candidates_held, found.held);
                stats_->forged_values += found.forged;
                stats_->fetches_cut_short += found.cut_short ? 1 : 0;
            }
            window_.hold(-static_cast<long long>(found.content.size()));
            a.found.reset();
            --fetches_ahead_;
            heavy_ -= a.heavy ? 1 : 0;
            const auto it = fetching_.find(a.name);
            if (it != fetching_.end() && it->second == pending_.first())
                fetching_.erase(it);
        }
        report_progress();
        ++handled_;
        tell_progress();
    }

    void tell_progress()
    {
        if (!progress_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_progress_)
            return;
        next_progress_ = now + kProgressEvery;
        progress_({handled_, announcements_.size(), fetched_, std::chrono::duration<double>(now - began_).count()});
    }

    Kalvor::Node& node_;
    const std::vector<const std::string*>& announcements_;
    const std::unordered_set<std::string_view>& announced_by_id_;
    FetchPolicy& policy_;
    FetchBackoff& backoff_;
    OperationWindow window_;
    WindowStats* stats_;
    const std::size_t lookahead_;       // announcements read ahead, at most
    std::ofstream& network_list_;
    CycleCounts* counts_;
    std::function<void(const ReceiveProgress&)> progress_;
    std::function<void(const std::string&, std::vector<std::uint64_t>&)> edit_key_list_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point next_progress_;
    std::size_t handled_ = 0;
    std::size_t fetched_ = 0;
    // From the next to handle to next_ - 1, numbered by announcement.
    InOrderQueue<Announcement> pending_;
    std::size_t next_ = 0;              // the next to look at
    std::size_t fetches_ahead_ = 0;     // Fetch entries in pending_
    std::size_t heavy_ = 0;             // of them, of names whose allowance grew
    std::mt19937_64 random_ {std::random_device {}()};  // the order listed ids are read in
    std::size_t renew_at_ = kRenewWithinStageAfter;  // see renewed_when_heavy()
    std::size_t handled_since_renewal_ = 0;  // fetches handed on since the node's renewal
    std::size_t missed_since_renewal_ = 0;   // of them, those that got no content
    std::chrono::steady_clock::time_point draining_since_ {};  // {}: not draining
    std::size_t doubtful_in_flight_ = 0;   // whole-key reads of the limited kind in flight
    std::deque<std::size_t> whole_queue_;  // fetches waiting for one of those
    // Name -> index of its fetch not yet handled.
    std::unordered_map<std::string, std::size_t> fetching_;
    // Used when the caller has no writer of its own; last, so that it
    // finishes its writes while everything else stands.
    StoreWriter own_writer_;
    StoreWriter& writer_;
};

}  // namespace

void arama(Kalvor::Node& node, std::string& key, ChannelMemory& memory, const ReceiveOptions& options)
{
    memory.begin_cycle();
    // A node that made many searches reads slowly (OpenDHT keeps each one
    // for an hour and every get walks them), so the reading node starts
    // afresh first, its routing table carried over.
    node.renew_when_heavy();
    // What the store holds: ids the channel lists of these need no read to
    // tell their names (read_channel_names).
    const std::vector<std::string> held = held_message_names();
    KnownNames known;
    for (const std::string& name : held)
        if (is_message_name(name))
            known.emplace(Kalvor::value_id_of(name), name);
    ChannelReadReport report;
    const ChannelNames names = read_channel_names(node, key, options.read, &report, &memory.view(), &known);
    report_dropped(report.dropped);

    // Each name once; it is handled once for every value that carries it,
    // as a reader of every value would.
    std::vector<const std::string*> announcements;
    // A dropped value's id is taken as well: an announcement under it
    // would store nothing.
    std::unordered_set<std::uint64_t> taken(report.dropped_ids.begin(), report.dropped_ids.end());
    // Views of the names read, which outlive the cycle's use of them: a
    // copy of each of 20,000 names a stranger announced cost megabytes.
    std::unordered_set<std::string_view> read;
    std::unordered_set<std::string_view> announced_by_id;
    for (const ChannelName& entry : names) {
        const std::uint64_t own = Kalvor::value_id_of(entry.name);
        for (const auto& value : entry.values) {
            if (value.first != own)
                taken.insert(value.first);
            else
                announced_by_id.insert(entry.name);
            announcements.push_back(&entry.name);
        }
        read.insert(entry.name);
    }
    memory.channel_read(read, std::move(taken));

    // Remembered names this read missed. Only those in the store matter:
    // the feed list could name no other for publishing. A name whose id
    // another value holds is not trusted: our announcement of it may have
    // stored nothing.
    RecentNames& recent = memory.recent();
    const std::chrono::milliseconds start_spread = memory.take_start_spread();
    if (start_spread > std::chrono::milliseconds::zero())
        for (const std::string& name : held)
            if (read.count(name) == 0)
                recent.hold_back(name, start_spread);
    std::vector<std::string> missed;
    for (std::string& name : recent.names())
        if (read.count(name) == 0 && !memory.taken(Kalvor::value_id_of(name)) && message_file_opens(name))
            missed.push_back(std::move(name));
    for (const std::string_view name : read)
        recent.seen(std::string(name));
    if (options.counts != nullptr)
        options.counts->listed = read.size();

    if (announcements.empty())
        print_line(key + " anahtar arama bulunamadı!", Priority::info);
    if (announcements.empty() && missed.empty())
        return;
    std::ofstream network_list(AMESAJ_LISTE, std::ios::binary | std::ios::trunc);
    if (!network_list)
        throw std::runtime_error(AMESAJ_LISTE + " could not be opened for writing: " + std::strerror(errno));
    if (!announcements.empty())
        Receiver(node, announcements, announced_by_id, memory, options, network_list).run();
    for (const std::string& name : missed)
        network_list << name << '\n';
    // A network list cut short would have the cycle publish what others
    // keep: the stage fails instead, and the cycle publishes nothing.
    network_list.close();
    if (!network_list)
        throw std::runtime_error(AMESAJ_LISTE + " could not be written in full");
}

void icerik_arama(Kalvor::Node& node, std::string& name)
{
    if (!is_message_name(name) || !is_usable_file_name(name))
        return;
    // The streaming read, waited for here: each value verified as it
    // arrives, the read ended at the match.
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        Found found;
    };
    auto shared = std::make_shared<Shared>();
    node.get(
        name,
        [shared, name](const Kalvor::Blob& value, bool other_type) {
            const bool genuine = !other_type && hashes_to(value, name);
            std::lock_guard<std::mutex> lock(shared->mutex);
            return !shared->done && take(shared->found, genuine, other_type, value, kFirstForgedAllowance);
        },
        [shared](bool) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->done = true;
            shared->ended.notify_all();
        });
    const auto deadline = std::chrono::steady_clock::now() + node.wait_bound();
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->done && std::chrono::steady_clock::now() < deadline) {
        shared->ended.wait_for(lock, Kalvor::kWaitSlice);
        lock.unlock();
        report_progress();
        lock.lock();
    }
    // Past the bound it counts as a read that found nothing more.
    shared->done = true;
    const Found found = shared->found;
    lock.unlock();
    report_fetch(name, found);
}

}  // namespace bildirim
