// SPDX-License-Identifier: GPL-3.0-or-later
#include "network_watch.h"

#include "console.h"
#include "progress.h"
#include "termination.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace bildirim {

namespace {

std::string nodes_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " node" : " nodes");
}

// resolve_host's list ("a, b") as its addresses.
std::vector<std::string> split_addresses(const std::string& text)
{
    std::vector<std::string> addresses;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(", ", start), text.size());
        addresses.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return addresses;
}

}  // namespace

Kalvor::Node::Contacts network_contacts(const Kalvor::Node& reader, const Kalvor::Node& writer)
{
    const Kalvor::Node::Contacts a = reader.contacts(&writer);
    const Kalvor::Node::Contacts b = writer.contacts(&reader);
    // The two maxima are taken separately, so good may come from one node and known from the
    // other. A sum would count the nodes both know twice.
    return {std::max(a.good, b.good), std::max(a.known, b.known)};
}

namespace {

// A lookup shared between the caller and the resolver's thread, which may
// outlive the caller's wait.
struct Lookup {
    // Guards done, outcome and addresses, which the resolver's thread writes and the waiting
    // caller reads.
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    Status outcome = Status::Ok();
    std::string addresses;
};

// Everything comes by value: the thread is detached, so the caller's strings may be gone while it
// runs, and its shared_ptr keeps the Lookup alive until it has published.
void look_up(std::shared_ptr<Lookup> lookup, std::string host, std::string service)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // Called without the mutex held, so that a slow name server blocks only this thread and the
    // caller can still time out.
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    Status outcome = Status::Ok();
    std::string text;
    if (status != 0) {
        outcome = Status::Error(::gai_strerror(status));
    } else {
        // Each address once (one a socket type), compared whole: 10.0.0.1
        // is not 10.0.0.10.
        std::vector<std::string> seen;
        for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
            char numeric[NI_MAXHOST];
            if (::getnameinfo(at->ai_addr, at->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                              NI_NUMERICHOST) != 0)
                continue;
            if (std::find(seen.begin(), seen.end(), numeric) != seen.end())
                continue;
            seen.emplace_back(numeric);
            text += (text.empty() ? "" : ", ") + seen.back();
        }
        ::freeaddrinfo(found);
    }
    // The results go in before done is set, under one lock, so a caller that sees done reads a
    // complete outcome.
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->outcome = std::move(outcome);
    lookup->addresses = text;
    lookup->done = true;
    lookup->done_changed.notify_all();
}

}  // namespace

Status resolve_host(const std::string& host, const std::string& service, std::string& addresses,
                    std::chrono::milliseconds bound)
{
    // The resolver may wait on a name server for long; it runs on a thread
    // of its own, which is left to finish alone when the bound passes.
    auto lookup = std::make_shared<Lookup>();
    {
        // Started holding the termination signals, which are the main thread's.
        TerminationHeld held;
        std::thread(look_up, lookup, host, service).detach();
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!lookup->done) {
        // Wakes at least once a second to report progress, so a slice that times out is an error
        // only once the whole bound has passed. With a bound of 2500 ms the slices end at about 1,
        // 2 and 2.5 s.
        if (lookup->done_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                          std::chrono::seconds(1))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return Status::Error(
                "no answer from the resolver within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s");
        // Released so that look_up can publish while the progress hook runs; done is tested again
        // under the lock before the next wait, so a notification sent meanwhile is not lost.
        lock.unlock();
        report_progress();
        lock.lock();
    }
    // Empty when the lookup failed; after a timeout the caller's string is left as it was.
    addresses = lookup->addresses;
    return lookup->outcome;
}

NetworkWatch::NetworkWatch(std::string bootstrap_host, std::string service, std::size_t cached_nodes)
    : host_(std::move(bootstrap_host)), service_(std::move(service)), cached_nodes_(cached_nodes)
{
}

void NetworkWatch::check(Kalvor::Node& reader, Kalvor::Node& writer)
{
    Kalvor::Node::Contacts contacts = network_contacts(reader, writer);
    if (first_) {
        // Cleared before the wait, so a later call decides at once from the current counts.
        first_ = false;
        const auto deadline = std::chrono::steady_clock::now() + kJoinGrace;
        while (contacts.good == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            report_progress();
            contacts = network_contacts(reader, writer);
        }
    }
    const bool cut_off = contacts.good == 0;
    // cut_off_ starts false, so a first check that finds a contact prints nothing, and one that
    // finds none counts as a change.
    const bool changed = cut_off != cut_off_;
    cut_off_ = cut_off;
    if (!cut_off) {
        if (changed)
            print_hata_line("DHT connected again, " + nodes_text(contacts.good));
        return;
    }
    // Every cycle while cut off, the bootstrap host is asked again: it may
    // be back, and nothing else would bring us to it soon.
    std::string addresses;
    const Status resolved = resolve_host(host_, service_, addresses, kResolveBound);
    if (resolved.ok()) {
        const std::vector<std::string> pinged = split_addresses(addresses);
        // Both nodes are pinged because each keeps contacts of its own. Nothing here waits for an
        // answer; a later check sees it in the counts.
        reader.ping(pinged, service_);
        writer.ping(pinged, service_);
    }
    // Tested only after the pings, so they repeat every cycle while the line below is printed
    // once.
    if (!changed)
        return;
    std::string line = "cut off from the DHT: bootstrap host " + host_;
    if (!resolved.ok())
        line += " not resolved (" + resolved.message() + ")";
    else
        line += " (" + addresses + ") does not answer on port " + service_;
    // This count was taken before the pings above.
    line += "; " + nodes_text(contacts.known) + " known";
    if (cached_nodes_ > 0)
        line += ", none answers (" + std::to_string(cached_nodes_) + " read from the node cache at start)";
    print_hata_line(line);
}

}  // namespace bildirim
