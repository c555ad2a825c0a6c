#include "node.h"

#include "console.h"

#include <opendht/dhtrunner.h>
#include <opendht/crypto.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>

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
