// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a large channel whole.
//
// A plain get of one key breaks down past a few thousand values: each storing
// node first answers with the list of value ids in one UDP datagram (about 9
// bytes an id), which no longer fits past about 7,000 values, so the nodes
// that hold everything never answer; and the value-by-value requests that
// follow run into the storing nodes' limit on requests from one address
// (see kDefaultStartsPerSecond), while the get still reports success. So
// announcements carry a piece label (user_type = the first hex digit of the
// name, see Kalvor::piece_label_of), and the channel is read as 16 gets,
// each filtered on the storing nodes to one label, a few at a time, plus one
// get of the values that carry no label (what plain peers put) and one of
// those labelled "text/plain" (what OpenDHT's dhtnode tool puts). 16 pieces
// keep each piece's id list within a datagram up to about 100,000 names.
// The layout is in docs/protocol.md, the rounds in docs/internals.md.
//
// A piece's get can still come back short and report success, so each piece
// read is checked against its id list, which the storing nodes send in one
// datagram per node (see Kalvor::Node::get_ids): a few missing values are
// asked for one by one, a piece missing many is read again whole, and a
// failed request is tried again, all within a bounded number of rounds.
// Every wait is bounded, sliced and pets the watchdog: the read runs on
// the same OperationWindow as every other stage's DHT operations.
#pragma once

#include "channel_view.h"
#include "cycle_counts.h"
#include "node.h"
#include "operation_window.h"
#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bildirim {

struct ChannelReadLimits {
    // The read runs on an OperationWindow of its own: at most `in_flight`
    // requests outstanding, started no faster than `starts_per_second`,
    // each given up on after the node's wait_bound(), every wait in slices
    // that pet the watchdog. A piece costs each storing node about one
    // request per value from our address, so the window of whole pieces
    // follows the largest piece read so far: about `values_in_flight`
    // values may be on their way at once (one request until the first piece
    // is known); more pieces at once were read less completely
    // (docs/benchmarks.md: channel_scale_bench).
    std::size_t in_flight = kDefaultWindow;
    double starts_per_second = kDefaultStartsPerSecond;
    // A channel of at most this many values is listed whole, and read by
    // that list alone when it names what the last read found, otherwise
    // with one plain get (0: always in pieces): up to this size a get of
    // the whole key comes back whole, from every storing node, and the two
    // cost two requests where the pieces cost 34 one after the other. No
    // more than a second of the whole pieces' pace: the get asks every
    // storing node for all of them at once.
    std::size_t small_channel = static_cast<std::size_t>(kWholeReadValuesPerSecond);
    // ... and holding at most this many values that are no names (see
    // read_channel_names): a channel with junk whose list shows it changed
    // is read by the lists of its pieces.
    std::size_t small_channel_junk = 0;
    // With a view of the channel from the last read (read_channel_names),
    // a large channel is read by its changes: the id lists of the pieces,
    // and reads by id of what they and the view disagree on. A piece where
    // they disagree on more ids than this is read whole.
    bool use_view = true;
    std::size_t view_settle_limit = 16;
    // ... unless, of the held ids its list lacks, this many read by id find
    // one still there (0: read whole at once): the list was one storing
    // node's that missed them, not the values gone. As many of the new ids
    // of held names a list names (read_channel_names' `known`) are read by
    // id before the rest is taken for those names unread (0: none is).
    std::size_t gone_sample = 2;
    // Ids the lists name that the view has never read, read by id in one
    // cycle at most: every such read is a request on the channel key, and
    // those go one after another. The rest wait for later cycles.
    std::size_t fresh_reads = 64;
    // For tests: sees each id list of a labelled piece as it is handled, and
    // may change it (a list garbled or cut short on its way).
    std::function<void(const std::string& label, std::vector<std::uint64_t>& ids)> edit_list;
    // ... and the id list of the whole channel, which a small one's read
    // asks for first.
    std::function<void(std::vector<std::uint64_t>& ids)> edit_channel_list;
    // For tests: whether a value that a whole read of a labelled piece
    // brings is lost on its way, as those a storing node over its limit on
    // requests from our address never sends (the same in every whole read).
    std::function<bool(const std::string& label, std::uint64_t id)> lose_from_piece;
    // For tests: whether an id list of a labelled piece is lost on its way
    // (taken as failed, as one that timed out).
    std::function<bool(const std::string& label)> lose_list;
    std::size_t values_in_flight = 1250;
    // ... and whole pieces start no faster than this many values a second
    // on average (0: not paced): OpenDHT asks each storing node for every
    // value of a piece at once, from our address, which our two nodes
    // share (kWholeReadValuesPerSecond).
    double values_per_second = kWholeReadValuesPerSecond;
    // For tests: called as each whole piece starts, with its label and the
    // values the read expected it to hold.
    std::function<void(const std::string& label, std::size_t values)> before_piece;
    // Told how far the read has come, on the reading thread, once
    // kProgressEvery has passed since it began and at most once every
    // kProgressEvery after that: a whole read of a large channel takes
    // minutes at the pace above.
    std::function<void(const ReadProgress&)> progress;
    // Rounds at most, the first included: each reads what is still missing
    // and checks the id lists of what it read. A round that finds nothing
    // missing ends the read, so a complete channel costs one.
    std::size_t rounds = 6;
    // A piece missing more values than this is read again whole rather than
    // value by value: a get by id costs a search of its own, a whole piece
    // about one request per value to each storing node.
    std::size_t single_fetch_limit = 128;
    // A piece whose lists name more values than this is read whole once;
    // what that missed is read by id, however much: OpenDHT asks each
    // storing node for every value of a piece at once, a node answers at
    // most 1,024 requests a second from one address (our two nodes share
    // it) and drops the rest, and our node then takes it for gone, so a
    // whole read again brings only the same first part (docs/benchmarks.md,
    // channel_scale_bench).
    std::size_t whole_piece_limit = 800;
    // Those reads by id start no faster than this many a second on average,
    // on the pace of whole pieces: each costs every storing node two
    // requests (OpenDHT asks for the id's list, then for the value), so
    // this keeps them within what values_per_second asks of a node. Unlike
    // the pace of whole pieces, theirs does not grow total_timeout: the ids
    // come from lists, which a stranger's node can fill with ids of nothing.
    double by_id_per_second = kWholeReadValuesPerSecond / 2;
    // A read whose first requests fail, this many of them with none
    // answered, ends there, incomplete: the network does not answer (on a
    // vanished network OpenDHT fails each request only after its own
    // time-out, and until one has been answered only as many go at once as
    // the limit has left to count), so more requests would only stretch the
    // cycle to the total time-out.
    std::size_t unanswered_limit = 2;
    // A read where nothing has answered this long after it began ends there
    // as well: on a vanished network OpenDHT fails an id list only after a
    // time-out of its own far longer than any answer on a live one takes
    // (docs/internals.md, "Bounded waits").
    std::chrono::milliseconds silent_after {20000};
    // The whole read ends by then, with what it has; later by the time its
    // whole pieces wait for values_per_second.
    std::chrono::milliseconds total_timeout {180000};
};

// Values under the key that are not message names (is_message_name),
// dropped as they arrived, by why; each distinct value (by id) once.
struct DroppedValues {
    std::size_t length = 0;      // not 64 bytes
    std::size_t upper_case = 0;  // 64 hex digits, some upper case
    std::size_t control = 0;     // line feeds, escapes, zero bytes, ...
    std::size_t other = 0;       // any other byte that is no lowercase hex digit
    std::size_t other_type = 0;  // not of the plain value type (any data)
    std::size_t total() const { return length + upper_case + control + other + other_type; }
};

struct ChannelReadReport {
    std::size_t gets = 0;       // requests sent: piece gets, id lists, single values, whole gets
    std::size_t pieces = 0;     // of them, whole pieces
    std::size_t id_lists = 0;   // of them, id lists
    std::size_t by_id = 0;      // of them, single values read by id
    std::size_t failed = 0;     // of them, failed or timed out
    std::size_t rounds = 0;     // rounds begun
    bool complete = true;       // false when a bound cut the read short
    std::size_t empty_lists = 0;  // lists naming nothing of a piece whose values stood
    DroppedValues dropped;      // values that are no message names
    // Their ids: each is taken by data other than the name it is formed
    // from, so an announcement put under it would store nothing.
    std::vector<std::uint64_t> dropped_ids;
};

// A message name as the read found it, held once however many values
// carry it: the ids of those values (distinct, ascending) with their labels.
struct ChannelName {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::string>> values;
};
using ChannelNames = std::vector<ChannelName>;

// Reads every value under `key` in pieces and returns each distinct message
// name once, in byte order, so equal channels give equal lists. A value that
// is not a message name is dropped on the runner's thread as it arrives
// (never copied, held or returned) and counted in `report->dropped`; its id
// still counts as read, so the id lists do not make it look missing. Calls
// report_progress() as pieces complete. `report`, if given, receives what the
// read cost. `view`, if given, holds what the last read found: the read
// plans by it, reads a large channel by its changes (see
// ChannelReadLimits::use_view) and leaves in it what this one found.
//
// `known`, if given, maps the value ids of names the caller holds to those
// names: a read by the view's changes takes an id its lists name that has
// the id and label of a known name for that name without reading it. A
// fleet that holds the same messages publishes them over a few cycles,
// hundreds a cycle; read by id within limits.fresh_reads, each daemon's
// view lagged behind the channel for twenty cycles and more, and the names
// it held and did not see listed it published again (and then kept, with
// the keeper that had them). A list is one storing node's and may be a
// stranger's, naming ids where nothing stands: limits.gone_sample of a
// piece's ids taken so are read by id first, and unless all are found the
// piece's are read by id as any new id. An id that carries other data than
// its name is found as any id of the view is, by the whole read of the
// backstop. The names are views: what they view outlives the call.
using KnownNames = std::unordered_map<std::uint64_t, std::string_view>;
ChannelNames read_channel_names(Kalvor::Node& node, const std::string& key,
                                const ChannelReadLimits& limits = {},
                                ChannelReadReport* report = nullptr, ChannelView* view = nullptr,
                                const KnownNames* known = nullptr);

// read_channel_names as one value per (id, name), ordered by data and then id.
Kalvor::StoredValues read_channel_values(Kalvor::Node& node, const std::string& key,
                                     const ChannelReadLimits& limits = {},
                                     ChannelReadReport* report = nullptr);

// The data of read_channel_values's values, in its order.
Kalvor::BlobList read_channel(Kalvor::Node& node, const std::string& key,
                           const ChannelReadLimits& limits = {},
                           ChannelReadReport* report = nullptr);

}  // namespace bildirim
