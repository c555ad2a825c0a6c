// Kalvor::Node: the daemon's only door to the DHT.
//
// A node owns one OpenDHT runner. Callers speak in key strings and byte blobs;
// the DHT key of a key string is the SHA-1 info-hash of all its bytes (zero
// bytes included, no terminator), so equal strings are the same key in every
// peer. Values are put plainly (USER_DATA, unsigned, unencrypted).
//
// This header keeps OpenDHT out of its includers: every file that includes
// OpenDHT costs seconds to compile, and the rest of the system never needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace dht {
class DhtRunner;
}

namespace Kalvor {

using Blob = std::vector<std::uint8_t>;
using BlobList = std::vector<Blob>;

// The error line every failed DHT operation writes to standard error.
extern const char* const DHT_HATA_SATIRI;  // "err.. DHT operation failed."

// How long any wait of ours on one DHT operation may last before the
// operation counts as failed. Healthy operations end far sooner: on loopback
// in milliseconds, over a 25 ms one-way link in about 0.2 s; the slowest
// ends OpenDHT itself gives come after 8-9 s (a put or a get on a network
// that does not answer) and up to 17 s (a value too large to store). Past
// this bound the runner is taken to have lost the request.
constexpr std::chrono::milliseconds VARSAYILAN_BEKLEME_SINIRI {60000};

// Every wait of ours is cut into slices of at most this, and the daemon's
// liveness hook (bildirim::ilerleme) is called between them, so a slow but
// healthy operation never looks like a frozen daemon.
constexpr std::chrono::milliseconds BEKLEME_DILIMI {1000};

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
    // wait_bound() has passed, writes one DHT_HATA_SATIRI line on failure
    // (the bound passing is one) and returns the outcome. No lock of ours is
    // held while the runner is called, so a runner that completes on the
    // caller's thread cannot deadlock it.
    bool put(const std::string& key, Blob&& data, std::function<void(bool)>&& done);

    // Callback form: returns at once. On success `cb` (if any) receives every
    // value's data in delivery order, possibly none; on failure one
    // DHT_HATA_SATIRI line is written and `cb` is not called.
    void get(const std::string& key, std::function<void(BlobList)>&& cb);

    // Blocking form: every value's data in delivery order; empty when nothing
    // is stored, the read failed or wait_bound() passed first (nothing is
    // printed). Throws what the runner's future holds when it drops the
    // request unanswered.
    BlobList get(const std::string& key);

    // Streaming form, for many reads in flight at once: `on_value` sees each
    // value's data as it arrives, on a runner thread (it must not block: it
    // holds up the runner). `done`
    // is called exactly once at the end: true for a read the DHT completed,
    // false for a failed one or one the runner dropped unanswered. Nothing
    // is printed. The caller bounds its own wait.
    void get(const std::string& key, std::function<void(const Blob&)>&& on_value,
             std::function<void(bool)>&& done);

    // The bound on every blocking wait of this node (VARSAYILAN_BEKLEME_SINIRI
    // unless changed); windows of callback-form operations use it as well.
    std::chrono::milliseconds wait_bound() const { return wait_bound_; }
    void set_wait_bound(std::chrono::milliseconds bound) { wait_bound_ = bound; }

    bool is_running() const { return running; }

    // Stops the runner (joins its threads). Requests still pending end
    // unanswered: a blocking get waiting on one throws. The daemon itself
    // never stops its nodes; owners that do may call run() again.
    void stop();

    // The UDP port the runner is bound to over IPv4 (0 when not running).
    std::uint16_t bound_port() const;

private:
    std::unique_ptr<dht::DhtRunner> runner;
    bool running = false;
    std::chrono::milliseconds wait_bound_ = VARSAYILAN_BEKLEME_SINIRI;
    // Reserved for drawing value ids of our own; nothing draws from them yet.
    std::uniform_int_distribution<std::uint32_t> random_dist{0, 4294967295u};
    std::mt19937_64 random_engine;
};

// Lowercase hex text of the DHT key that `key` maps to (40 digits).
std::string dht_key_text(const std::string& key);

}  // namespace Kalvor
