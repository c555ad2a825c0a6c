#include "node.h"

#include "console.h"
#include "progress.h"

#include <opendht/dhtrunner.h>
#include <opendht/crypto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <future>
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

// Replies to many reads in flight arrive together, each value from several
// of the nodes that hold it; the kernel's default receive buffer (208 KiB)
// overflows with a few dozen and every lost part costs a retransmission.
// This asks for more; the kernel grants at most net.core.rmem_max.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

// OpenDHT does not hand out its sockets: they are found among the process's
// descriptors by the ports the runner reports.
void enlarge_receive_buffers(std::uint16_t port4, std::uint16_t port6)
{
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds))
            continue;
        struct stat info {};
        int type = 0;
        socklen_t type_length = sizeof type;
        if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode) ||
            ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            continue;
        std::uint16_t port = 0;
        if (address.ss_family == AF_INET && port4 != 0)
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) == port4 ? port4 : 0;
        else if (address.ss_family == AF_INET6 && port6 != 0)
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port) == port6 ? port6 : 0;
        if (port != 0)
            ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    ::closedir(fds);
}

// Waits on `wake` under `lock` until `finished()` or `deadline`, in slices
// of at most BEKLEME_DILIMI, calling the liveness hook between slices with
// the lock released. Whether `finished()` held.
template <typename Finished>
bool wait_bounded(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Clock::time_point deadline,
                  Finished&& finished)
{
    while (!finished()) {
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        const auto slice = std::min<Clock::duration>(deadline - now, BEKLEME_DILIMI);
        wake.wait_for(lock, slice);
        if (finished())
            return true;
        lock.unlock();
        bildirim::ilerleme();
        lock.lock();
    }
    return true;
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
    enlarge_receive_buffers(runner->getBoundPort(AF_INET), runner->getBoundPort(AF_INET6));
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
        runner->put(hash, value, once(std::move(done)), dht::time_point::max(), false);
        return true;
    }

    // Shared with the completion callback, which runs after this frame is
    // gone when the bound passed first.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable finished;
        bool succeeded = false;
        bool completed = false;
        bool abandoned = false;
    };
    auto outcome = std::make_shared<Outcome>();
    const auto deadline = Clock::now() + wait_bound_;
    runner->put(hash, value,
                once([outcome](bool ok) {
                    std::lock_guard<std::mutex> lock(outcome->mutex);
                    if (outcome->abandoned)
                        return;  // already reported as failed
                    if (!ok)
                        report_failure();
                    outcome->succeeded = ok;
                    outcome->completed = true;
                    outcome->finished.notify_all();
                }),
                dht::time_point::max(), false);
    std::unique_lock<std::mutex> lock(outcome->mutex);
    if (wait_bounded(lock, outcome->finished, deadline, [&] { return outcome->completed; }))
        return outcome->succeeded;
    outcome->abandoned = true;
    report_failure();
    return false;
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

void Node::get(const std::string& key, std::function<void(const Blob&)>&& on_value,
               std::function<void(bool)>&& done)
{
    runner->get(
        key_hash(key),
        dht::bindGetCb([on_value = std::move(on_value)](std::shared_ptr<dht::Value> value) {
            if (on_value)
                on_value(value->data);
            return true;
        }),
        once(std::move(done)), dht::Value::Filter {}, dht::Where {});
}

BlobList Node::get(const std::string& key)
{
    auto pending = runner->get(key_hash(key), dht::Value::Filter {}, dht::Where {});
    const auto deadline = Clock::now() + wait_bound_;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            return {};  // counts as a failed read: nothing delivered
        const auto slice = std::min<Clock::duration>(deadline - now, BEKLEME_DILIMI);
        if (pending.wait_for(slice) == std::future_status::ready)
            break;
        bildirim::ilerleme();
    }
    auto values = pending.get();
    BlobList result;
    result.reserve(values.size());
    for (const auto& value : values)
        result.push_back(value->data);
    return result;
}

}  // namespace Kalvor
