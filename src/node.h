// SPDX-License-Identifier: GPL-3.0-or-later
// Kalvor::Node: the daemon's only door to the DHT.
//
// A node owns one OpenDHT runner. Callers speak in key strings and byte blobs;
// the DHT key of a key string is the SHA-1 info-hash of all its bytes (zero
// bytes included, no terminator), so equal strings are the same key in every
// peer. Values are put plainly (USER_DATA, unsigned, unencrypted), and only
// values of that type are read: every read asks the storing nodes for that
// type alone, and a value of another type that arrives all the same (a
// storing node that ignores the filter) is never taken as data. OpenDHT's
// other built-in types live far longer under the default store policy (a
// week for type 4), so a stranger's value of such a type would cost one put
// a week where a plain one costs one every ten minutes.
//
// This header keeps OpenDHT out of its includers: every file that includes
// OpenDHT costs seconds to compile, and the rest of the system never needs it.
#pragma once

#include "runner_watch.h"
#include "tunables.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dht {
class DhtRunner;
}

namespace Kalvor {

using Blob = std::vector<std::uint8_t>;
using BlobList = std::vector<Blob>;

// One value as a storing node holds it: its 64-bit id, its label (OpenDHT's
// user_type, empty for a plain value) and its data.
struct StoredValue {
    std::uint64_t id = 0;
    std::string label;
    Blob data;
};
using StoredValues = std::vector<StoredValue>;
// Completion of a read: `ok` false when the DHT reported failure; `values`
// then holds what came before it.
using ValuesCallback = std::function<void(bool ok, StoredValues values)>;
// Says, on a runner thread as each value arrives, whether a read keeps it
// (true) or drops it there (false): a dropped value is never copied or held
// by the read. It must be quick and must not block. `other_type`: the value
// is not of the plain type, and is dropped whatever the filter says (it is
// shown so that the caller can count it).
using ValueFilter = std::function<bool(std::uint64_t id, bool other_type, const Blob& data)>;

// The value id of a message name: its first 16 hex digits read as one
// 64-bit big-endian number, so every holder of a message puts the same id
// and the storing nodes keep one copy of it. 0 (OpenDHT then draws a random
// id) for a name shorter than 16 characters or not hex there; upper-case
// digits count, as they name the same number.
std::uint64_t value_id_of(const std::string& name);

// The piece label of a message name: its first character when that is a
// lower-case hex digit ("0".."f"), otherwise empty (the value goes
// unlabelled). Readers ask the storing nodes for one piece at a time.
std::string piece_label_of(std::string_view name);

// The error line every failed DHT operation writes to standard error.
extern const char* const kDhtErrorLine;  // "err.. DHT operation failed."

class Node;
Blob pack_known_nodes(const std::vector<const Node*>& nodes, std::size_t& count,
                      std::size_t most = bildirim::kMostCachedNodes);

class Node {
public:
    Node();
    virtual ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Generates a fresh 4096-bit identity, starts the runner on its own
    // threads on `port` (0: any free port) and asks it to bootstrap through
    // host:service. A second call on a running node does nothing. Errors of
    // OpenDHT (identity, socket, bootstrap) propagate; the node then stays
    // stopped and a later call tries again.
    void run(std::uint16_t port, std::string host, std::string service);

    // Puts `data` (taken over, left empty) under `key`.
    // With a `done` callback: returns true at once; `done` later receives the
    // outcome exactly once, on a runner thread (or at once, on this thread,
    // when the runner is not running); a request the runner drops unanswered
    // (it was stopped) reports false when the runner lets go of it.
    // Without one (empty `done`): blocks until the DHT reports or
    // wait_bound() has passed, writes one kDhtErrorLine line on failure
    // (the bound passing is one) and returns the outcome. No lock of ours is
    // held while the runner is called, so a runner that completes on the
    // caller's thread cannot deadlock it.
    bool put(const std::string& key, Blob&& data, std::function<void(bool)>&& done);

    // Callback form: returns at once. On success `cb` (if any) receives every
    // value's data in delivery order, possibly none; on failure one
    // kDhtErrorLine line is written and `cb` is not called.
    void get(const std::string& key, std::function<void(BlobList)>&& cb);

    // Blocking form: every value's data in delivery order; empty when nothing
    // is stored, the read failed or wait_bound() passed first (nothing is
    // printed). Throws what the runner's future holds when it drops the
    // request unanswered.
    BlobList get(const std::string& key);

    // Streaming form, for many reads in flight at once: `on_value` sees each
    // value's data as it arrives, on a runner thread (it must not block: it
    // holds up the runner), with `other_type` true for a value that is not
    // of the plain type (never the message: the caller counts it as it
    // counts a forgery), and returns whether the read goes on: false
    // ends it there (the DHT asks for nothing more, and lets go of what it
    // gathered). `done` is called exactly once at the end: true for a read
    // the DHT completed or `on_value` ended, false for a failed one or one
    // the runner dropped unanswered. Nothing is printed. The caller bounds
    // its own wait.
    void get(const std::string& key, std::function<bool(const Blob& data, bool other_type)>&& on_value,
             std::function<void(bool)>&& done);

    // The bound on every blocking wait of this node (kDefaultWaitBound
    // unless changed); windows of callback-form operations use it as well.
    std::chrono::milliseconds wait_bound() const { return wait_bound_; }
    void set_wait_bound(std::chrono::milliseconds bound) { wait_bound_ = bound; }

    // How long the values this node puts live at the storing nodes:
    // bildirim::kValueLifetime unless shortened. A shortened lifetime is
    // had by saying each put was made that much earlier (OpenDHT counts a
    // new value's life from the time its put names); a put again of a value
    // still stored refreshes it for the whole lifetime. For tests and
    // benchmarks that watch values expire; set before the first put.
    std::chrono::seconds value_lifetime() const { return value_lifetime_; }
    void shorten_value_lifetime(std::chrono::seconds lifetime)
    {
        value_lifetime_ = std::min(lifetime, bildirim::kValueLifetime);
    }

    bool is_running() const { return running; }

    // Starts the runner afresh, on its identity and port, with no searches
    // (OpenDHT keeps every search a node made for an hour, and each get
    // walks them: a node that made thousands reads slowly) and without the
    // values it stored for others; it carries its routing table over, so it
    // is connected again at once. Does nothing on a node not running.
    // Errors of OpenDHT propagate, as for run().
    void renew();
    // renew() once the node has started kRenewAfterOperations operations.
    // For a point where none of its operations is wanted any more.
    void renew_when_heavy();
    // Searches made (gets, puts, reads and queries started) since the node
    // was started or renewed.
    std::size_t operations() const { return operations_; }

    // Stops the runner (joins its threads). Requests still pending end
    // unanswered: a blocking get waiting on one throws. The daemon itself
    // never stops its nodes; owners that do may call run() again.
    void stop();

    // --- A runner whose own thread stopped ---------------------------------
    // OpenDHT 2.4 can loop for ever in its storage code, holding the
    // runner's lock (see runner_watch.h); nothing but ending the process
    // frees it. The node asks its runner something cheap every
    // kRunnerCheckEvery; unanswered for kRunnerStuckAfter, the runner is
    // stuck: `handler` runs once, on a thread of the node's. From then on
    // every call that takes the runner's lock blocks for good; renew() and
    // stop() do nothing, and the node's end leaves the runner as it is.
    bool stuck() const;
    void on_stuck(std::function<void()> handler);
    // For tests: a shorter time before the runner counts as stuck.
    void set_stuck_after(std::chrono::milliseconds stuck_after);

    // The UDP port the runner is bound to over IPv4 (0 when not running).
    std::uint16_t bound_port() const;

    // --- Values with an id and a label of their own -----------------------
    // None of these print anything: the caller decides what a failure means.
    // A callback of theirs runs on a runner thread, or at once on this one
    // when the runner is not running. A request the runner drops unanswered
    // (it was stopped) reports failure when the runner lets go of it; one
    // it loses without letting go never reports, so every wait needs a
    // bound all the same.

    // Puts `data` (taken over) under `key` as a value with id `id` (0: drawn
    // by OpenDHT) and user_type `label`. A storing node that already holds
    // another value of that id keeps it and still reports success: read back
    // with get_by_id to know which one stands.
    void put_with_id(const std::string& key, Blob&& data, std::uint64_t id,
                     const std::string& label, std::function<void(bool)>&& done);
    // Blocking form; false on failure or when the DHT has not answered
    // within `timeout`.
    bool put_with_id(const std::string& key, Blob&& data, std::uint64_t id,
                     const std::string& label, std::chrono::milliseconds timeout);

    // Reads the values of `key` whose user_type is `label` (the storing nodes
    // filter, so only that piece travels). An empty `label` reads the values
    // that carry none. With `keep`, only the values it keeps are gathered.
    void get_labelled(const std::string& key, const std::string& label, ValuesCallback&& done,
                      ValueFilter keep = {});
    // Reads the value of `key` whose id is `id` (the storing nodes filter):
    // what a put of that id really left there. `keep` as above.
    void get_by_id(const std::string& key, std::uint64_t id, ValuesCallback&& done, ValueFilter keep = {});
    // Reads every value of `key`, with its id and label (a plain get).
    // With `most` > 0 the read ends once more than `most` values have
    // arrived (kept by `keep` or not): `done` then holds what was kept of
    // them and reports success, so a caller that sees more than `most` knows
    // the key holds more than that without reading it all.
    void get_values(const std::string& key, ValuesCallback&& done, ValueFilter keep = {},
                    std::size_t most = 0);

    // Reads only the ids of the values of `key` labelled `label`: each
    // storing node answers with its list of ids in one datagram (about 9
    // bytes an id), so a reader can see cheaply which values a read missed.
    // OpenDHT 2.4 passes on only the first answer that holds any id (it takes
    // every later id for one it already has), so `ids`, sorted, is one
    // storing node's list: a node that missed a put leaves its id out.
    void get_ids(const std::string& key, const std::string& label,
                 std::function<void(bool ok, std::vector<std::uint64_t> ids)>&& done);
    // The same for every value of `key`, whatever its label: one request a
    // storing node, where a plain get asks each for every value.
    void get_all_ids(const std::string& key, std::function<void(bool ok, std::vector<std::uint64_t> ids)>&& done);
    // Whether this node itself stores values under `key` (it is one of the
    // key's storing nodes, or was, or kept what it put while cut off): an
    // id list then is its own storage's, answered before any other node's,
    // and tells nothing of what the network holds. True when the runner
    // does not say.
    bool stores_values_of(const std::string& key) const;

    // Blocking forms of the three reads: false on failure or time-out, with
    // what arrived so far (for a time-out: nothing) in `values`.
    bool get_labelled(const std::string& key, const std::string& label, StoredValues& values,
                      std::chrono::milliseconds timeout);
    bool get_by_id(const std::string& key, std::uint64_t id, StoredValues& values,
                   std::chrono::milliseconds timeout);
    bool get_values(const std::string& key, StoredValues& values, std::chrono::milliseconds timeout);

    // --- The nodes of the DHT this runner knows -----------------------------

    // What the runner knows of the network, IPv4 and IPv6 together: `good`
    // nodes answered it lately (OpenDHT counts the runner connected while it
    // has one), `known` adds those it has not heard from for a while. The
    // node `sibling` (the daemon's other node, met through the same
    // bootstrap host) is left out: the two keep answering each other when
    // every other node is gone, and tell nothing of the network.
    struct Contacts {
        std::size_t good = 0;
        std::size_t known = 0;
    };
    Contacts contacts(const Node* sibling = nullptr) const;  // all zero when not running

    // Hands the runner the first bildirim::kMostCachedNodes nodes of `packed`
    // (pack_known_nodes' bytes): each address is pinged, and those that
    // answer go into its routing table, so that a runner whose bootstrap
    // host is gone meets the network through nodes it knew.
    // REQUIRES: count_packed_nodes(packed) did not throw. How many nodes.
    std::size_t bootstrap_from(const Blob& packed);

    // Pings each of `addresses` (numeric IPv4 or IPv6 text; others are
    // skipped) on port `service` now; one that answers goes into the
    // routing table. OpenDHT's own bootstrap cannot be relied on to rejoin:
    // it retries only while the runner knows no node at all (our other
    // node, which keeps answering, counts as one), and then at intervals
    // that double up to a day. How many addresses were pinged.
    std::size_t ping(const std::vector<std::string>& addresses, const std::string& service);

    // Asks the kernel for `bytes` of receive buffer on the runner's UDP
    // sockets (the kernel caps it at net.core.rmem_max). OpenDHT opens its
    // sockets itself and offers no option for it, so they are found among
    // the process's descriptors by their bound port. How many sockets took
    // the new size; 0 when the node is not running. run() calls it.
    int enlarge_receive_buffers(int bytes);

    // The storage limit last given to the runner (kNodeStorageLimit and the
    // bytes put lately); for tests.
    std::size_t storage_limit() const;

private:
    // Counts `bytes` about to be put and raises the runner's storage limit
    // to cover them (lowers it as earlier puts age out).
    void count_put(std::size_t bytes);
    // The limit a runner starts with (run, renew): kNodeStorageLimit and
    // the bytes put lately, since OpenDHT keeps a node's own values.
    std::size_t limit_for_start();
    friend Blob pack_known_nodes(const std::vector<const Node*>& nodes, std::size_t& count,
                                 std::size_t most);

    std::unique_ptr<dht::DhtRunner> runner;
    bool running = false;
    // Watches the runner's thread; stopped first at the node's end.
    std::unique_ptr<RunnerWatch> watch_;
    // Hands the latest limit to the runner, off the caller's thread.
    void hand_over_limits();

    mutable std::mutex puts_mutex_;
    std::condition_variable limit_changed_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>> puts_;
    std::size_t put_bytes_ = 0;
    std::size_t storage_limit_ = kNodeStorageLimit;  // the limit wanted
    std::size_t limit_given_ = kNodeStorageLimit;    // the limit the runner has
    bool closing_ = false;
    bool limits_done_ = false;  // hand_over_limits() returned
    std::thread limit_thread_;
    std::chrono::milliseconds wait_bound_ = kDefaultWaitBound;
    std::chrono::seconds value_lifetime_ = bildirim::kValueLifetime;
    // The creation time each put names.
    std::chrono::steady_clock::time_point put_created() const;
    std::size_t operations_ = 0;
    // What run() was given, for renew().
    std::string host_;
    std::string service_;
    std::shared_ptr<void> identity_;  // dht::crypto::Identity, kept out of this header
    // Nothing draws from these: random value ids are drawn by OpenDHT (an id
    // of 0, see put_with_id).
    std::uniform_int_distribution<std::uint32_t> random_dist{0, 4294967295u};
    std::mt19937_64 random_engine;
};

// The nodes that answered any of `nodes` lately, each node id once and
// `nodes` themselves left out (a restart gives them new ids): the `most`
// heard from most recently, those first, packed as OpenDHT exports them (a
// msgpack array of maps holding "id" and "addr"), for bootstrap_from() in a
// later run; `count` gets how many.
Blob pack_known_nodes(const std::vector<const Node*>& nodes, std::size_t& count,
                      std::size_t most);

// How many usable nodes (IPv4 or IPv6 addresses with a port) are among the
// first kMostCachedNodes of `packed`; what follows them is not read.
// Throws std::runtime_error with a one-line reason when the bytes are not
// one packed list, as a cut or foreign file would be.
std::size_t count_packed_nodes(const Blob& packed);

// Lowercase hex text of the DHT key that `key` maps to (40 digits).
std::string dht_key_text(const std::string& key);

}  // namespace Kalvor
