#include "channel_read.h"

#include "progress.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace bildirim {

namespace {

using Clock = std::chrono::steady_clock;

// The unlabelled piece first, then "0".."f".
std::vector<std::string> piece_labels()
{
    std::vector<std::string> labels {""};
    for (const char digit : std::string("0123456789abcdef"))
        labels.emplace_back(1, digit);
    return labels;
}

struct Completion {
    std::size_t request;
    bool ok;
    Kalvor::StoredValues values;
};

// Filled by runner threads, drained by the reading thread; outlives the
// read when a get it gave up on completes later.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Completion> completions;
};

struct Piece {
    std::string label;
    std::size_t count = 0;      // distinct values read for it so far
    std::size_t reads = 0;
    std::size_t last_new = 0;   // new values its last read brought
    bool last_failed = false;
};

struct InFlight {
    std::size_t piece;
    Clock::time_point started;
};

bool looks_short(const Piece& piece, double median)
{
    // Names are uniform over the first digit: a piece's size is binomial
    // around the median, within a few square roots of it.
    return !piece.label.empty() &&
           static_cast<double>(piece.count) + 4.0 * std::sqrt(median) + 2.0 < median;
}

double median_labelled(const std::vector<Piece>& pieces)
{
    std::vector<std::size_t> counts;
    for (const Piece& piece : pieces)
        if (!piece.label.empty())
            counts.push_back(piece.count);
    if (counts.empty())
        return 0;
    std::sort(counts.begin(), counts.end());
    return static_cast<double>(counts[counts.size() / 2]);
}

}  // namespace

Kalvor::StoredValues kanal_degerleri(Kalvor::Node& node, const std::string& key,
                                     const ChannelReadLimits& limits, ChannelReadReport* report)
{
    ChannelReadReport local_report;
    ChannelReadReport& cost = report ? *report : local_report;
    cost = {};

    std::vector<Piece> pieces;
    for (auto& label : piece_labels())
        pieces.push_back(Piece {std::move(label)});

    auto mailbox = std::make_shared<Mailbox>();
    std::set<std::pair<std::uint64_t, Kalvor::Blob>> seen;
    Kalvor::StoredValues found;
    const auto deadline = Clock::now() + limits.total_timeout;
    const std::size_t window = std::max<std::size_t>(1, limits.in_flight);

    auto merge = [&](Kalvor::StoredValues&& values) {
        std::size_t fresh = 0;
        for (auto& value : values) {
            if (seen.emplace(value.id, value.data).second) {
                found.push_back(std::move(value));
                ++fresh;
            }
        }
        return fresh;
    };

    std::vector<std::size_t> queue(pieces.size());
    for (std::size_t i = 0; i < queue.size(); ++i)
        queue[i] = i;
    std::size_t request_count = 0;

    for (std::size_t round = 0; round < limits.rounds && !queue.empty(); ++round) {
        ++cost.rounds;
        std::map<std::size_t, InFlight> in_flight;
        std::size_t next = 0;
        // Each pass launches or finishes at least one get, or ends on a
        // time-out; the cap is a second bound on top of the clock.
        for (std::size_t pass = 0; pass < 8 * pieces.size() + 16; ++pass) {
            while (in_flight.size() < window && next < queue.size()) {
                const std::size_t request = request_count++;
                in_flight.emplace(request, InFlight {queue[next], Clock::now()});
                ++cost.gets;
                node.get_labelled(key, pieces[queue[next]].label,
                                  [mailbox, request](bool ok, Kalvor::StoredValues values) {
                                      std::lock_guard<std::mutex> lock(mailbox->mutex);
                                      mailbox->completions.push_back({request, ok, std::move(values)});
                                      mailbox->arrived.notify_all();
                                  });
                ++next;
            }
            if (in_flight.empty())
                break;

            auto wake = deadline;
            for (const auto& entry : in_flight)
                wake = std::min(wake, entry.second.started + limits.piece_timeout);
            std::vector<Completion> arrived;
            {
                std::unique_lock<std::mutex> lock(mailbox->mutex);
                mailbox->arrived.wait_until(lock, wake, [&] { return !mailbox->completions.empty(); });
                arrived.swap(mailbox->completions);
            }
            for (Completion& completion : arrived) {
                const std::size_t fresh = merge(std::move(completion.values));
                const auto entry = in_flight.find(completion.request);
                if (entry == in_flight.end())
                    continue;  // a late answer to a get already given up on
                Piece& piece = pieces[entry->second.piece];
                piece.count += fresh;
                piece.last_new = fresh;
                piece.last_failed = !completion.ok;
                ++piece.reads;
                if (!completion.ok)
                    ++cost.failed;
                in_flight.erase(entry);
                ilerleme();
            }
            const auto now = Clock::now();
            for (auto entry = in_flight.begin(); entry != in_flight.end();) {
                if (now >= entry->second.started + limits.piece_timeout) {
                    Piece& piece = pieces[entry->second.piece];
                    piece.last_failed = true;
                    piece.last_new = 0;
                    ++piece.reads;
                    ++cost.failed;
                    entry = in_flight.erase(entry);
                } else {
                    ++entry;
                }
            }
            if (now >= deadline)
                break;
        }
        if (!in_flight.empty() || next < queue.size() || Clock::now() >= deadline) {
            cost.complete = false;
            break;
        }

        const double median = median_labelled(pieces);
        queue.clear();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Piece& piece = pieces[i];
            const bool still_growing = piece.reads >= 2 && piece.last_new > 0;
            if (piece.last_failed || still_growing || looks_short(piece, median))
                queue.push_back(i);
        }
    }
    if (!queue.empty())
        cost.complete = false;

    std::sort(found.begin(), found.end(), [](const Kalvor::StoredValue& a, const Kalvor::StoredValue& b) {
        return a.data != b.data ? a.data < b.data : a.id < b.id;
    });
    return found;
}

Kalvor::BlobList kanal_oku(Kalvor::Node& node, const std::string& key, const ChannelReadLimits& limits,
                           ChannelReadReport* report)
{
    Kalvor::StoredValues values = kanal_degerleri(node, key, limits, report);
    Kalvor::BlobList data;
    data.reserve(values.size());
    for (auto& value : values)
        data.push_back(std::move(value.data));
    return data;
}

}  // namespace bildirim
