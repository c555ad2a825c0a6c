// SPDX-License-Identifier: GPL-3.0-or-later
#include "node.h"

#include "console.h"
#include "progress.h"
#include "termination.h"

#include <opendht/dhtrunner.h>
#include <opendht/crypto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>

namespace Kalvor {

const char* const kDhtErrorLine = "err.. DHT operation failed.";

namespace {

dht::InfoHash key_hash(const std::string& key)
{
    return dht::InfoHash::get(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

void report_failure()
{
    bildirim::print_stderr_line(kDhtErrorLine);
}

// Only the plain type is ours and plain peers' (see node.h).
bool is_plain(const dht::Value& value)
{
    return value.type == dht::ValueType::USER_DATA.id;
}

// What every read asks the storing nodes for: values of the plain type.
dht::Where plain_values()
{
    return dht::Where().valueType(dht::ValueType::USER_DATA.id);
}

// Calls `done` exactly once: with the outcome the runner reports, or with
// false when the runner lets go of the request without reporting (a runner
// stopped under it destroys its callbacks uncalled).
class ReportOnce {
public:
    explicit ReportOnce(std::function<void(bool)>&& done) : done_(std::move(done)) {}
    ~ReportOnce()
    {
        try {
            (*this)(false);
        } catch (...) {
            // Nothing to report to: a destructor on a runner thread.
        }
    }
    ReportOnce(const ReportOnce&) = delete;
    ReportOnce& operator=(const ReportOnce&) = delete;

    void operator()(bool ok)
    {
        if (!reported_.exchange(true) && done_)
            done_(ok);
    }

private:
    std::function<void(bool)> done_;
    std::atomic<bool> reported_ {false};
};

dht::DoneCallback once(std::function<void(bool)>&& done)
{
    auto report = std::make_shared<ReportOnce>(std::move(done));
    return dht::bindDoneCb([report](bool ok) { (*report)(ok); });
}

using Clock = std::chrono::steady_clock;

// The one shape of every blocking wait here: `wait_slice(d)` waits at most
// `d` for the operation and says whether it has ended. Slices are at most
// kWaitSlice, with the liveness hook between them (no lock of ours held),
// until the operation ended (true) or `deadline` passed (false).
template <typename WaitSlice>
bool wait_in_slices(Clock::time_point deadline, WaitSlice&& wait_slice)
{
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        if (wait_slice(std::min<Clock::duration>(deadline - now, kWaitSlice)))
            return true;
        bildirim::report_progress();
    }
}

// The outcome of one callback-form operation that a blocking caller waits
// for. Shared with the runner's callback, which may come after the caller
// gave up: then `abandoned` is set and the late outcome is dropped.
template <typename Result>
struct Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool completed = false;
    bool abandoned = false;
    bool ok = false;
    Result result {};

    // From the runner's callback; false when the caller has given up.
    bool complete(bool succeeded, Result&& got)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (abandoned)
            return false;
        ok = succeeded;
        result = std::move(got);
        completed = true;
        finished.notify_all();
        return true;
    }

    // Waits in slices until the outcome came or `deadline` passed; on the
    // latter the outcome is abandoned. Whether it came.
    bool wait_until(Clock::time_point deadline)
    {
        const bool came = wait_in_slices(deadline, [this](Clock::duration slice) {
            std::unique_lock<std::mutex> lock(mutex);
            return finished.wait_for(lock, slice, [this] { return completed; });
        });
        if (!came) {
            std::lock_guard<std::mutex> lock(mutex);
            abandoned = !completed;
            return completed;
        }
        return true;
    }
};

void start_runner(dht::DhtRunner& runner, const dht::crypto::Identity& identity, std::uint16_t port,
                  std::size_t storage_limit)
{
    dht::DhtRunner::Config config {};
    config.dht_config.id = identity;
    config.threaded = true;
    config.dht_config.node_config.max_store_size = static_cast<ssize_t>(storage_limit);
    // The runner's threads (its loop, its socket's reader) are started here
    // and keep the block: the termination signals are the main thread's.
    const bildirim::TerminationSignalsBlocked blocked;
    runner.run(port, config);
}

}  // namespace

std::string dht_key_text(const std::string& key)
{
    std::ostringstream out;
    out << key_hash(key);
    return out.str();
}

Node::Node() : runner(std::make_unique<dht::DhtRunner>())
{
    // The runner's queue is its own lock's business: posting to it never
    // waits for a runner that is stuck.
    watch_ = std::make_unique<RunnerWatch>(
        [this](std::function<void()> answered) {
            runner->getNodeInfo([answered = std::move(answered)](std::shared_ptr<dht::NodeInfo>) { answered(); });
        },
        kRunnerCheckEvery, kRunnerStuckAfter);
    const bildirim::TerminationSignalsBlocked blocked;  // kept by the thread, as the runner's
    limit_thread_ = std::thread([this] { hand_over_limits(); });
}

Node::~Node()
{
    // Stopped first, so that what it found cannot change from here on.
    watch_->stop();
    const bool stuck = watch_->stuck();
    watch_.reset();
    {
        std::lock_guard<std::mutex> lock(puts_mutex_);
        closing_ = true;
        limit_changed_.notify_all();
    }
    if (!stuck) {
        limit_thread_.join();
        return;
    }
    // A stuck runner is never stopped (that waits for its thread for good):
    // it is kept, never destroyed, not even at exit (that too would stop
    // it). The limits' thread may be waiting for its lock for good as well.
    static std::mutex kept_mutex;
    static auto* const kept = new std::vector<std::unique_ptr<dht::DhtRunner>>;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        kept->push_back(std::move(runner));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(puts_mutex_);
    if (limit_changed_.wait_until(lock, deadline, [&] { return limits_done_; })) {
        lock.unlock();
        limit_thread_.join();
    } else {
        lock.unlock();
        limit_thread_.detach();
    }
}

bool Node::stuck() const
{
    return watch_->stuck();
}

void Node::on_stuck(std::function<void()> handler)
{
    watch_->on_stuck(std::move(handler));
}

void Node::set_stuck_after(std::chrono::milliseconds stuck_after)
{
    watch_->set_stuck_after(stuck_after);
}

void Node::run(std::uint16_t port, std::string host, std::string service)
{
    if (running)
        return;
    auto identity = std::make_shared<dht::crypto::Identity>(dht::crypto::generateIdentity("dhtnode", {}, 4096));
    start_runner(*runner, *identity, port, limit_for_start());
    enlarge_receive_buffers(kReceiveBuffer);
    runner->bootstrap(host, service);
    identity_ = identity;
    host_ = std::move(host);
    service_ = std::move(service);
    operations_ = 0;
    running = true;
    watch_->watch();
}

void Node::renew()
{
    if (!running || watch_->stuck())
        return;
    const auto identity = std::static_pointer_cast<dht::crypto::Identity>(identity_);
    const std::uint16_t port = runner->getBoundPort(AF_INET);
    auto known = runner->exportNodes();
    watch_->pause();
    runner->join();
    running = false;
    start_runner(*runner, *identity, port, limit_for_start());
    enlarge_receive_buffers(kReceiveBuffer);
    runner->bootstrap(known);
    runner->bootstrap(host_, service_);
    operations_ = 0;
    running = true;
    watch_->watch();
}

void Node::renew_when_heavy()
{
    if (running && operations_ >= kRenewAfterOperations)
        renew();
}

std::size_t Node::limit_for_start()
{
    std::lock_guard<std::mutex> lock(puts_mutex_);
    storage_limit_ = kNodeStorageLimit + (put_bytes_ > 0 ? put_bytes_ + kStorageHeadroom : 0);
    limit_given_ = storage_limit_;
    return storage_limit_;
}

void Node::count_put(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(puts_mutex_);
    const auto now = Clock::now();
    while (!puts_.empty() && now - puts_.front().first > kPutMemory) {
        put_bytes_ -= puts_.front().second;
        puts_.pop_front();
    }
    puts_.emplace_back(now, bytes);
    put_bytes_ += bytes;
    // Raised before the values reach it, in steps; lowered once well behind.
    const std::size_t needed = kNodeStorageLimit + put_bytes_;
    if (needed + kStorageHeadroom / 2 > storage_limit_ || storage_limit_ > needed + 2 * kStorageHeadroom) {
        storage_limit_ = needed + kStorageHeadroom;
        limit_changed_.notify_all();
    }
}

void Node::hand_over_limits()
{
    std::unique_lock<std::mutex> lock(puts_mutex_);
    for (;;) {
        limit_changed_.wait(lock, [&] { return closing_ || storage_limit_ != limit_given_; });
        if (closing_) {
            limits_done_ = true;
            limit_changed_.notify_all();
            return;
        }
        const std::size_t limit = storage_limit_;
        lock.unlock();
        bool given = false;
        try {
            if (runner->isRunning()) {
                runner->setStorageLimit(limit);
                given = true;
            }
        } catch (const std::exception&) {
            // Stopped in between: run() gives the limit again.
        }
        lock.lock();
        if (!given) {
            // Nothing to give it to until run(); wait for a change.
            limit_given_ = storage_limit_;
            continue;
        }
        limit_given_ = limit;
    }
}

std::size_t Node::storage_limit() const
{
    std::lock_guard<std::mutex> lock(puts_mutex_);
    return storage_limit_;
}

void Node::stop()
{
    if (watch_->stuck())
        return;
    watch_->pause();
    runner->join();
    running = false;
}

std::uint16_t Node::bound_port() const
{
    return running ? runner->getBoundPort(AF_INET) : 0;
}

std::chrono::steady_clock::time_point Node::put_created() const
{
    // time_point::max() is OpenDHT's "now".
    if (value_lifetime_ >= bildirim::kValueLifetime)
        return dht::time_point::max();
    return dht::clock::now() - (bildirim::kValueLifetime - value_lifetime_);
}

bool Node::put(const std::string& key, Blob&& data, std::function<void(bool)>&& done)
{
    count_put(data.size());
    ++operations_;
    auto value = std::make_shared<dht::Value>(dht::ValueType::USER_DATA.id, std::move(data));
    data.clear();
    const auto hash = key_hash(key);

    if (done) {
        runner->put(hash, value, once(std::move(done)), put_created(), false);
        return true;
    }

    // The caller's thread writes the failure line, so that it is written
    // before put() returns (a late outcome was already reported as one).
    auto pending = std::make_shared<Pending<bool>>();
    runner->put(hash, value, once([pending](bool ok) { pending->complete(ok, true); }), put_created(), false);
    if (pending->wait_until(Clock::now() + wait_bound_) && pending->ok)
        return true;
    report_failure();
    return false;
}

void Node::get(const std::string& key, std::function<void(BlobList)>&& cb)
{
    ++operations_;
    auto found = std::make_shared<BlobList>();
    runner->get(
        key_hash(key),
        dht::bindGetCb([found](std::shared_ptr<dht::Value> value) {
            if (is_plain(*value))
                found->push_back(value->data);
            return true;
        }),
        dht::bindDoneCb([found, cb = std::move(cb)](bool ok) {
            if (!ok) {
                report_failure();
                return;
            }
            if (cb)
                cb(*found);
        }),
        dht::Value::Filter {}, plain_values());
}

void Node::get(const std::string& key, std::function<bool(const Blob& data, bool other_type)>&& on_value,
               std::function<void(bool)>&& done)
{
    ++operations_;
    // OpenDHT keeps every value a get delivered until the get ends, so a
    // read that stops early also lets go of what it was sent.
    runner->get(
        key_hash(key),
        dht::bindGetCb([on_value = std::move(on_value)](std::shared_ptr<dht::Value> value) {
            return !on_value || on_value(value->data, !is_plain(*value));
        }),
        once(std::move(done)), dht::Value::Filter {}, plain_values());
}

BlobList Node::get(const std::string& key)
{
    ++operations_;
    auto pending = runner->get(key_hash(key), dht::Value::Filter {}, plain_values());
    const bool ended = wait_in_slices(Clock::now() + wait_bound_, [&](Clock::duration slice) {
        return pending.wait_for(slice) == std::future_status::ready;
    });
    if (!ended)
        return {};  // counts as a failed read: nothing delivered
    auto values = pending.get();
    BlobList result;
    result.reserve(values.size());
    for (const auto& value : values)
        if (is_plain(*value))
            result.push_back(value->data);
    return result;
}

}  // namespace Kalvor

// --- Values with an id and a label of their own -----------------------------

namespace Kalvor {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

StoredValue stored_value_of(const dht::Value& value)
{
    return StoredValue {value.id, value.user_type, value.data};
}

}  // namespace

std::uint64_t value_id_of(const std::string& name)
{
    if (name.size() < 16)
        return 0;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const int digit = hex_digit(name[i]);
        if (digit < 0)
            return 0;
        id = (id << 4) | static_cast<std::uint64_t>(digit);
    }
    return id;
}

std::string piece_label_of(std::string_view name)
{
    if (name.empty())
        return {};
    const char first = name.front();
    const bool lower_hex = (first >= '0' && first <= '9') || (first >= 'a' && first <= 'f');
    return lower_hex ? std::string(1, first) : std::string();
}

void Node::put_with_id(const std::string& key, Blob&& data, std::uint64_t id,
                       const std::string& label, std::function<void(bool)>&& done)
{
    count_put(data.size());
    ++operations_;
    auto value = std::make_shared<dht::Value>(dht::ValueType::USER_DATA.id, std::move(data));
    data.clear();
    value->id = id;
    value->user_type = label;
    runner->put(key_hash(key), value, once(std::move(done)), put_created(), false);
}

bool Node::put_with_id(const std::string& key, Blob&& data, std::uint64_t id,
                       const std::string& label, std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<Pending<bool>>();
    put_with_id(key, std::move(data), id, label, [pending](bool ok) { pending->complete(ok, true); });
    return pending->wait_until(Clock::now() + timeout) && pending->ok;
}

namespace {

// `most` > 0: the get ends once more than `most` values have arrived.
void get_where(dht::DhtRunner& runner, const dht::InfoHash& hash, dht::Where&& where,
               ValuesCallback&& done, ValueFilter&& keep = {}, std::size_t most = 0)
{
    auto found = std::make_shared<StoredValues>();
    auto arrived = std::make_shared<std::size_t>(0);
    runner.get(
        hash,
        dht::bindGetCb([found, arrived, most, keep = std::move(keep)](std::shared_ptr<dht::Value> value) {
            const bool other_type = !is_plain(*value);
            const bool kept = keep ? keep(value->id, other_type, value->data) : true;
            if (kept && !other_type)
                found->push_back(stored_value_of(*value));
            return most == 0 || ++*arrived <= most;
        }),
        once([found, done = std::move(done)](bool ok) {
            if (done)
                done(ok, std::move(*found));
        }),
        dht::Value::Filter {}, std::move(where));
}

bool wait_values(const std::function<void(ValuesCallback&&)>& start, StoredValues& values,
                 std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<Pending<StoredValues>>();
    start([pending](bool ok, StoredValues got) { pending->complete(ok, std::move(got)); });
    values.clear();
    if (!pending->wait_until(Clock::now() + timeout))
        return false;
    values = std::move(pending->result);
    return pending->ok;
}

}  // namespace

void Node::get_labelled(const std::string& key, const std::string& label, ValuesCallback&& done,
                        ValueFilter keep)
{
    ++operations_;
    get_where(*runner, key_hash(key), plain_values().userType(label), std::move(done), std::move(keep));
}

void Node::get_by_id(const std::string& key, std::uint64_t id, ValuesCallback&& done, ValueFilter keep)
{
    ++operations_;
    get_where(*runner, key_hash(key), plain_values().id(id), std::move(done), std::move(keep));
}

void Node::get_values(const std::string& key, ValuesCallback&& done, ValueFilter keep, std::size_t most)
{
    ++operations_;
    get_where(*runner, key_hash(key), plain_values(), std::move(done), std::move(keep), most);
}

bool Node::stores_values_of(const std::string& key) const
{
    if (!running)
        return false;
    // "Storage <hash> empty", or "Storage <hash> <n> list., <v> values (...)".
    const std::string log = runner->getStorageLog(key_hash(key));
    if (log.find(" empty") != std::string::npos)
        return false;
    const std::size_t listeners = log.find(" list., ");
    if (listeners == std::string::npos)
        return true;
    return std::strtoull(log.c_str() + listeners + 8, nullptr, 10) != 0;
}

namespace {

// The ids of the values of `hash` that `where` selects, from the first
// storing node that names any (see Node::get_ids).
void query_ids(dht::DhtRunner& runner, const dht::InfoHash& hash, dht::Where where,
               std::function<void(bool ok, std::vector<std::uint64_t> ids)>&& done)
{
    auto ids = std::make_shared<std::set<std::uint64_t>>();
    runner.query(
        hash,
        [ids](const std::vector<std::shared_ptr<dht::FieldValueIndex>>& fields) {
            for (const auto& index : fields) {
                const auto id = index->index.find(dht::Value::Field::Id);
                if (id != index->index.end())
                    ids->insert(id->second.getInt());
            }
            return true;
        },
        once([ids, done = std::move(done)](bool ok) {
            if (done)
                done(ok, std::vector<std::uint64_t>(ids->begin(), ids->end()));
        }),
        dht::Query(dht::Select().field(dht::Value::Field::Id), std::move(where)));
}

}  // namespace

void Node::get_ids(const std::string& key, const std::string& label,
                   std::function<void(bool ok, std::vector<std::uint64_t> ids)>&& done)
{
    ++operations_;
    query_ids(*runner, key_hash(key), plain_values().userType(label), std::move(done));
}

void Node::get_all_ids(const std::string& key, std::function<void(bool ok, std::vector<std::uint64_t> ids)>&& done)
{
    ++operations_;
    query_ids(*runner, key_hash(key), plain_values(), std::move(done));
}

bool Node::get_labelled(const std::string& key, const std::string& label, StoredValues& values,
                        std::chrono::milliseconds timeout)
{
    return wait_values([&](ValuesCallback&& done) { get_labelled(key, label, std::move(done)); },
                       values, timeout);
}

bool Node::get_by_id(const std::string& key, std::uint64_t id, StoredValues& values,
                     std::chrono::milliseconds timeout)
{
    return wait_values([&](ValuesCallback&& done) { get_by_id(key, id, std::move(done)); }, values,
                       timeout);
}

bool Node::get_values(const std::string& key, StoredValues& values, std::chrono::milliseconds timeout)
{
    return wait_values([&](ValuesCallback&& done) { get_values(key, std::move(done)); }, values,
                       timeout);
}

int Node::enlarge_receive_buffers(int bytes)
{
    if (!runner->isRunning())
        return 0;
    const std::uint16_t ports[] = {runner->getBoundPort(AF_INET), runner->getBoundPort(AF_INET6)};
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return 0;
    int adjusted = 0;
    // Bounded by the process's descriptors; each is looked at once.
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(fds))
            continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_storage bound {};
        socklen_t size = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
            continue;
        std::uint16_t port = 0;
        if (bound.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
        else if (bound.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
        const bool ours = port != 0 &&
                          ((bound.ss_family == AF_INET && port == ports[0]) ||
                           (bound.ss_family == AF_INET6 && port == ports[1]));
        if (ours && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0)
            ++adjusted;
    }
    ::closedir(fds);
    return adjusted;
}

// --- The nodes of the DHT a runner knows -------------------------------------

namespace {

bool usable_address(const dht::NodeExport& node)
{
    if (node.ss.ss_family == AF_INET && node.sslen == sizeof(sockaddr_in))
        return reinterpret_cast<const sockaddr_in&>(node.ss).sin_port != 0;
    if (node.ss.ss_family == AF_INET6 && node.sslen == sizeof(sockaddr_in6))
        return reinterpret_cast<const sockaddr_in6&>(node.ss).sin6_port != 0;
    return false;
}

// The first `most` usable nodes of `packed`; throws std::runtime_error when
// it is not one packed list, or an entry among those read is not a node.
// The entries after them are not looked at: a longer list is used for its
// first `most` nodes.
std::vector<dht::NodeExport> unpack_nodes(const Blob& packed, std::size_t most)
{
    if (packed.empty())
        throw std::runtime_error("it is empty");
    std::vector<dht::NodeExport> nodes;
    std::size_t all = 0;
    try {
        std::size_t offset = 0;
        const msgpack::object_handle handle =
            msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size(), offset);
        const msgpack::object& list = handle.get();
        if (offset != packed.size() || list.type != msgpack::type::ARRAY)
            throw msgpack::type_error();  // no list, or a list and something after it: not ours
        all = list.via.array.size;
        // Bounded by `most` usable entries, and by the file's size.
        for (std::size_t i = 0; i < all && nodes.size() < most; ++i) {
            dht::NodeExport node = list.via.array.ptr[i].as<dht::NodeExport>();
            if (usable_address(node))
                nodes.push_back(node);
        }
    } catch (const std::exception&) {
        // msgpack's own errors say little ("std::bad_cast"); the file is what matters.
        throw std::runtime_error("it is not a packed list of nodes");
    }
    if (nodes.empty())
        throw std::runtime_error(all == 0 ? "it lists no node" : "it lists no usable node address");
    return nodes;
}

// How long ago `runner` last heard from each node of its routing tables, in
// seconds, by id (the more recent of its IPv4 and IPv6 entries). OpenDHT 2.4
// exports nodes without that time and tells it only in its routing-table
// log ("    Node <id> <address> updated: 2.5 s ago, replied: ..."); a line
// it cannot read is skipped, and its node counts as heard from longest ago.
std::map<dht::InfoHash, double> seconds_since_heard(const dht::DhtRunner& runner)
{
    static const std::pair<const char*, double> units[] = {
        {" us ago", 1e-6}, {" ms ago", 1e-3}, {" s ago", 1.0}, {" min ago", 60.0}, {" h ago", 3600.0}};
    const std::string node_mark = "    Node ";
    const std::string updated_mark = " updated: ";
    const std::size_t id_length = 2 * dht::InfoHash::size();
    std::map<dht::InfoHash, double> ages;
    for (const sa_family_t family : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
        std::istringstream log(runner.getRoutingTablesLog(family));
        std::string line;
        // Bounded by the routing table: one line a node, one a bucket.
        while (std::getline(log, line)) {
            const std::size_t updated = line.find(updated_mark);
            if (line.compare(0, node_mark.size(), node_mark) != 0 || updated == std::string::npos ||
                line.size() < node_mark.size() + id_length)
                continue;
            const dht::InfoHash id(line.substr(node_mark.size(), id_length));
            std::string when = line.substr(updated + updated_mark.size());
            when = when.substr(0, std::min(when.find(','), when.find(" [")));
            double seconds = -1.0;
            if (when == "now" || when.compare(0, 3, "in ") == 0) {
                seconds = 0.0;
            } else {
                for (const auto& unit : units) {
                    const std::size_t length = std::strlen(unit.first);
                    if (when.size() <= length || when.compare(when.size() - length, length, unit.first) != 0)
                        continue;
                    const std::string number = when.substr(0, when.size() - length);
                    char* end = nullptr;
                    const double value = std::strtod(number.c_str(), &end);
                    if (end == number.c_str() + number.size() && value >= 0.0)
                        seconds = value * unit.second;
                    break;
                }
            }
            if (!id || seconds < 0.0)
                continue;
            const auto known = ages.find(id);
            if (known == ages.end() || seconds < known->second)
                ages[id] = seconds;
        }
    }
    return ages;
}

}  // namespace

Node::Contacts Node::contacts(const Node* sibling) const
{
    Contacts contacts;
    if (!running)
        return contacts;
    const dht::NodeInfo info = runner->getNodeInfo();
    const bool other = sibling != nullptr && sibling != this && sibling->running;
    const dht::InfoHash sibling_id = other ? sibling->runner->getNodeId() : dht::InfoHash {};
    std::size_t sibling_entries = 0;
    // The good nodes are what the runner exports; the sibling is found by id.
    for (const dht::NodeExport& node : runner->exportNodes()) {
        if (other && node.id == sibling_id)
            ++sibling_entries;
        else
            ++contacts.good;
    }
    const std::size_t known = info.ipv4.getKnownNodes() + info.ipv6.getKnownNodes();
    contacts.known = known - std::min(known, sibling_entries);
    return contacts;
}

std::size_t Node::bootstrap_from(const Blob& packed)
{
    const std::vector<dht::NodeExport> nodes = unpack_nodes(packed, bildirim::kMostCachedNodes);
    std::vector<dht::SockAddr> addresses;
    addresses.reserve(nodes.size());
    for (const dht::NodeExport& node : nodes)
        addresses.emplace_back(node.ss, node.sslen);
    // Pinged only, not put into the routing table by id: an entry put there
    // holds a slot in its bucket until it fails to answer, so dead entries
    // ahead of live ones kept the live ones out for tens of seconds. A node
    // that answers goes in under the id it answers with, a good contact
    // within a round trip.
    runner->bootstrap(std::move(addresses), dht::DoneCallbackSimple([](bool) {}));
    return nodes.size();
}

std::size_t Node::ping(const std::vector<std::string>& addresses, const std::string& service)
{
    if (!running)
        return 0;
    std::vector<dht::SockAddr> pinged;
    for (const std::string& address : addresses) {
        // Numeric only: a name would wait on the resolver here.
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0)
            continue;
        for (const addrinfo* at = found; at != nullptr; at = at->ai_next)
            pinged.emplace_back(at->ai_addr, static_cast<socklen_t>(at->ai_addrlen));
        ::freeaddrinfo(found);
    }
    const std::size_t count = pinged.size();
    if (count > 0)
        runner->bootstrap(std::move(pinged), dht::DoneCallbackSimple([](bool) {}));
    return count;
}

Blob pack_known_nodes(const std::vector<const Node*>& nodes, std::size_t& count, std::size_t most)
{
    struct Known {
        dht::NodeExport node;
        double seconds;  // since it was last heard from; unknown: infinity
    };
    std::vector<Known> known;
    std::set<dht::InfoHash> own;
    for (const Node* node : nodes) {
        if (node != nullptr && node->is_running())
            own.insert(node->runner->getNodeId());
    }
    for (const Node* node : nodes) {
        if (node == nullptr || !node->is_running())
            continue;
        const std::map<dht::InfoHash, double> ages = seconds_since_heard(*node->runner);
        for (dht::NodeExport& exported : node->runner->exportNodes()) {
            if (!usable_address(exported) || own.count(exported.id) != 0)
                continue;
            const auto age = ages.find(exported.id);
            known.push_back({std::move(exported), age != ages.end()
                                                      ? age->second
                                                      : std::numeric_limits<double>::infinity()});
        }
    }
    // The most recently heard from first; among equals (and those whose
    // time is unknown) in OpenDHT's own order, closest to the runner first.
    std::stable_sort(known.begin(), known.end(),
                     [](const Known& a, const Known& b) { return a.seconds < b.seconds; });
    std::vector<dht::NodeExport> kept;
    std::set<dht::InfoHash> ids;
    // Bounded by the runners' routing tables.
    for (Known& entry : known) {
        if (kept.size() >= most)
            break;
        if (ids.insert(entry.node.id).second)
            kept.push_back(std::move(entry.node));
    }
    count = kept.size();
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, kept);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    return Blob(bytes, bytes + buffer.size());
}

std::size_t count_packed_nodes(const Blob& packed)
{
    return unpack_nodes(packed, bildirim::kMostCachedNodes).size();
}

}  // namespace Kalvor
