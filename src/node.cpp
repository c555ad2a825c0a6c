#include "node.h"

#include "console.h"

#include <opendht/dhtrunner.h>
#include <opendht/crypto.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>

#include <cstdlib>
#include <dirent.h>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Kalvor {

const char* const DHT_HATA_SATIRI = "err.. DHT operation failed.";

namespace {

dht::InfoHash key_hash(const std::string& key)
{
    return dht::InfoHash::get(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

void report_failure()
{
    bildirim::hata_yaz(DHT_HATA_SATIRI);
}

}  // namespace

std::string dht_key_text(const std::string& key)
{
    std::ostringstream out;
    out << key_hash(key);
    return out.str();
}

Node::Node() : runner(std::make_unique<dht::DhtRunner>()) {}

Node::~Node() = default;

void Node::run(std::uint16_t port, std::string host, std::string service)
{
    if (running)
        return;
    dht::DhtRunner::Config config {};
    config.dht_config.id = dht::crypto::generateIdentity("dhtnode", {}, 4096);
    config.threaded = true;
    runner->run(port, config);
    runner->bootstrap(host, service);
    running = true;
}

void Node::stop()
{
    runner->join();
    running = false;
}

std::uint16_t Node::bound_port() const
{
    return running ? runner->getBoundPort(AF_INET) : 0;
}

bool Node::put(const std::string& key, Blob&& data, std::function<void(bool)>&& done)
{
    auto value = std::make_shared<dht::Value>(dht::ValueType::USER_DATA.id, std::move(data));
    data.clear();
    const auto hash = key_hash(key);

    if (done) {
        runner->put(hash, value, dht::bindDoneCb(std::move(done)),
                    dht::time_point::max(), false);
        return true;
    }

    // Shared with the completion callback, which may run after this frame is
    // gone only if the runner outlives a caller that stopped waiting; it never
    // does here, but shared ownership keeps that case safe as well.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable finished;
        bool succeeded = false;
        bool completed = false;
    };
    auto outcome = std::make_shared<Outcome>();
    runner->put(hash, value,
                dht::bindDoneCb([outcome](bool ok) {
                    if (!ok)
                        report_failure();
                    std::lock_guard<std::mutex> lock(outcome->mutex);
                    outcome->succeeded = ok;
                    outcome->completed = true;
                    outcome->finished.notify_all();
                }),
                dht::time_point::max(), false);
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->finished.wait(lock, [&] { return outcome->completed; });
    return outcome->succeeded;
}

void Node::get(const std::string& key, std::function<void(BlobList)>&& cb)
{
    auto found = std::make_shared<BlobList>();
    runner->get(
        key_hash(key),
        dht::bindGetCb([found](std::shared_ptr<dht::Value> value) {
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
        dht::Value::Filter {}, dht::Where {});
}

BlobList Node::get(const std::string& key)
{
    auto values = runner->get(key_hash(key), dht::Value::Filter {}, dht::Where {}).get();
    BlobList result;
    result.reserve(values.size());
    for (const auto& value : values)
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

// Shared between a blocking caller and the runner's callbacks, which may
// come after the caller gave up waiting.
template <typename Result>
struct Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool completed = false;
    bool ok = false;
    Result result {};
};

}  // namespace

std::uint64_t deger_kimligi(const std::string& name)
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

std::string parca_etiketi(const std::string& name)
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
    auto value = std::make_shared<dht::Value>(dht::ValueType::USER_DATA.id, std::move(data));
    data.clear();
    value->id = id;
    value->user_type = label;
    runner->put(key_hash(key), value,
                dht::DoneCallbackSimple([done = std::move(done)](bool ok) {
                    if (done)
                        done(ok);
                }),
                dht::time_point::max(), false);
}

bool Node::put_with_id(const std::string& key, Blob&& data, std::uint64_t id,
                       const std::string& label, std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<Pending<bool>>();
    put_with_id(key, std::move(data), id, label, [pending](bool ok) {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->ok = ok;
        pending->completed = true;
        pending->finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->finished.wait_for(lock, timeout, [&] { return pending->completed; }))
        return false;
    return pending->ok;
}

namespace {

void get_where(dht::DhtRunner& runner, const dht::InfoHash& hash, dht::Where&& where,
               ValuesCallback&& done)
{
    auto found = std::make_shared<StoredValues>();
    runner.get(
        hash,
        dht::bindGetCb([found](std::shared_ptr<dht::Value> value) {
            found->push_back(stored_value_of(*value));
            return true;
        }),
        dht::bindDoneCb([found, done = std::move(done)](bool ok) {
            if (done)
                done(ok, std::move(*found));
        }),
        dht::Value::Filter {}, std::move(where));
}

bool wait_values(const std::function<void(ValuesCallback&&)>& start, StoredValues& values,
                 std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<Pending<StoredValues>>();
    start([pending](bool ok, StoredValues got) {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->ok = ok;
        pending->result = std::move(got);
        pending->completed = true;
        pending->finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(pending->mutex);
    values.clear();
    if (!pending->finished.wait_for(lock, timeout, [&] { return pending->completed; }))
        return false;
    values = std::move(pending->result);
    return pending->ok;
}

}  // namespace

void Node::get_labelled(const std::string& key, const std::string& label, ValuesCallback&& done)
{
    get_where(*runner, key_hash(key), dht::Where().userType(label), std::move(done));
}

void Node::get_by_id(const std::string& key, std::uint64_t id, ValuesCallback&& done)
{
    get_where(*runner, key_hash(key), dht::Where().id(id), std::move(done));
}

void Node::get_values(const std::string& key, ValuesCallback&& done)
{
    get_where(*runner, key_hash(key), dht::Where {}, std::move(done));
}

void Node::get_ids(const std::string& key, const std::string& label,
                   std::function<void(bool ok, std::vector<std::uint64_t> ids)>&& done)
{
    auto ids = std::make_shared<std::set<std::uint64_t>>();
    runner->query(
        key_hash(key),
        [ids](const std::vector<std::shared_ptr<dht::FieldValueIndex>>& fields) {
            for (const auto& index : fields) {
                const auto id = index->index.find(dht::Value::Field::Id);
                if (id != index->index.end())
                    ids->insert(id->second.getInt());
            }
            return true;
        },
        dht::bindDoneCb([ids, done = std::move(done)](bool ok) {
            if (done)
                done(ok, std::vector<std::uint64_t>(ids->begin(), ids->end()));
        }),
        dht::Query(dht::Select().field(dht::Value::Field::Id), dht::Where().userType(label)));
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
    if (!running)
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

}  // namespace Kalvor
