// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-2 throughput against OpenSSL, in one run on the same buffers.
//
// For each hash and size (64 B, 1 KiB, 64 KiB, 1 MiB) it times
//   ours   - the free function, sha256(buffer) etc., including the copy the
//            by-value argument costs every caller that keeps its string;
//   class  - the class API (init, update, final) over the same bytes;
//   OpenSSL- EVP_DigestInit_ex2/Update/Final with a fetched digest and a
//            reused context, the cheapest way through EVP;
// and prints MB/s (10^6 bytes per second) and the ratios ours/OpenSSL and
// class/OpenSSL. SHA-256 is measured on every transform the CPU
// supports, SHA-512 on each of its transforms; SHA-224 and SHA-384 on their
// base's default. Each figure is the best of kRounds rounds of about
// kRoundSeconds, the contenders taking turns so that drifts in clock speed
// hit all alike.
//
// Last, bildirim::dosya_icerik_al on a 60 KiB message file against a plain
// open/read/close of the same file, in a temporary directory.
#include "bench_util.h"
#include "message_store.h"
#include "crypto/sha2.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace bildirim_bench;

constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.1;
// A round also stops after this many calls, whatever the clock says.
constexpr long kMaxCallsPerRound = 10'000'000;

volatile unsigned char g_sink;  // keeps results observable

// Calls `work` repeatedly for about kRoundSeconds; the calls per second.
template <typename Work>
double calls_per_second(const Work& work)
{
    const Clock::time_point start = Clock::now();
    long calls = 0;
    long batch = 1;
    double elapsed = 0;
    for (;;) {
        for (long i = 0; i < batch; ++i)
            work();
        calls += batch;
        elapsed = seconds_since(start);
        if (elapsed >= kRoundSeconds || calls >= kMaxCallsPerRound)
            break;
        // Grow batches so that reading the clock costs nothing measurable.
        if (batch < 4096)
            batch *= 2;
    }
    return static_cast<double>(calls) / elapsed;
}

struct Pair {
    double ours;
    double reference;
};

// Best of kRounds for each side, the two alternating.
template <typename Ours, typename Reference>
Pair best_of_rounds(const Ours& ours, const Reference& reference)
{
    Pair best{0, 0};
    for (int round = 0; round < kRounds; ++round) {
        best.ours = std::max(best.ours, calls_per_second(ours));
        best.reference = std::max(best.reference, calls_per_second(reference));
    }
    return best;
}

struct Triple {
    double free_function;
    double class_api;
    double openssl;
};

// Best of kRounds for each of the three, taking turns within each round.
template <typename A, typename B, typename C>
Triple best_of_rounds(const A& a, const B& b, const C& c)
{
    Triple best{0, 0, 0};
    for (int round = 0; round < kRounds; ++round) {
        best.free_function = std::max(best.free_function, calls_per_second(a));
        best.class_api = std::max(best.class_api, calls_per_second(b));
        best.openssl = std::max(best.openssl, calls_per_second(c));
    }
    return best;
}

double mb_per_s(double calls, std::size_t bytes)
{
    return calls * static_cast<double>(bytes) / 1e6;
}

struct Hash {
    const char* name;
    const char* openssl_name;
    std::string (*free_function)(std::string);
    void (*class_api)(const unsigned char*, unsigned int, unsigned char*);
    bool sha256_family;
};

template <typename H>
void class_api(const unsigned char* data, unsigned int size, unsigned char* digest)
{
    H hash;
    hash.init();
    hash.update(data, size);
    hash.final(digest);
}

const Hash kHashes[] = {
    {"SHA-256", "SHA256", sha256, class_api<SHA256>, true},
    {"SHA-224", "SHA224", sha224, class_api<SHA224>, true},
    {"SHA-512", "SHA512", sha512, class_api<SHA512>, false},
    {"SHA-384", "SHA384", sha384, class_api<SHA384>, false},
};

const std::size_t kSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};

const char* path_name(Sha256Path path)
{
    return path == Sha256Path::ShaNi ? "sha-ni" : "portable";
}

const char* path_name(Sha512Path path)
{
    switch (path) {
    case Sha512Path::Avx2:
        return "avx2";
    case Sha512Path::Sse2:
        return "sse2";
    case Sha512Path::Portable:
        break;
    }
    return "portable";
}

std::string size_name(std::size_t size)
{
    if (size >= 1024 * 1024)
        return std::to_string(size / (1024 * 1024)) + " MiB";
    if (size >= 1024)
        return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

void bench_hash(const Hash& hash, const char* path, const std::string& buffer, EVP_MD_CTX* ctx, EVP_MD* md)
{
    for (std::size_t size : kSizes) {
        const std::string input = buffer.substr(0, size);
        const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
        unsigned char digest[EVP_MAX_MD_SIZE];

        const auto ours = [&] { g_sink = static_cast<unsigned char>(hash.free_function(input)[0]); };
        const auto with_class = [&] {
            hash.class_api(bytes, static_cast<unsigned int>(size), digest);
            g_sink = digest[0];
        };
        const auto openssl = [&] {
            unsigned int length = 0;
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, bytes, size);
            EVP_DigestFinal_ex(ctx, digest, &length);
            g_sink = digest[0];
        };

        const Triple best = best_of_rounds(ours, with_class, openssl);
        std::printf("%-8s %-9s %8s %11.1f %11.1f %11.1f %9.2fx %9.2fx\n", hash.name, path, size_name(size).c_str(),
                    mb_per_s(best.free_function, size), mb_per_s(best.class_api, size), mb_per_s(best.openssl, size),
                    best.free_function / best.openssl, best.class_api / best.openssl);
        std::fflush(stdout);
    }
}

// Reads the whole file at `path` with open/read/close into `buffer`.
std::size_t posix_read(const char* path, std::vector<char>& buffer)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + total, buffer.size() - total);
        if (got <= 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

bool bench_message_read(std::mt19937_64& rng)
{
    constexpr std::size_t kFileSize = 60 * 1024;
    char dir_template[] = "/tmp/sha2_bench.XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return false;
    }
    char previous[4096];
    if (::getcwd(previous, sizeof previous) == nullptr || ::chdir(dir) != 0 ||
        ::mkdir(bildirim::kStoreDir, 0755) != 0) {
        std::perror("preparing the message store");
        return false;
    }

    std::string content(kFileSize, '\0');
    for (char& c : content)
        c = static_cast<char>(rng() & 0xff);
    const std::string name = sha256(content);
    const std::string path = std::string(bildirim::kStoreDir) + "/" + name;
    bool ok = false;
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
        ok = std::fclose(file) == 0 && ok;
    }

    if (ok && bildirim::dosya_icerik_al(name) != content) {
        std::fprintf(stderr, "dosya_icerik_al returned other bytes than the file holds\n");
        ok = false;
    }
    if (ok) {
        std::vector<char> buffer(kFileSize + 1);  // one spare byte to see the end
        const auto ours = [&] { g_sink = static_cast<unsigned char>(bildirim::dosya_icerik_al(name).size()); };
        const auto plain = [&] { g_sink = static_cast<unsigned char>(posix_read(path.c_str(), buffer)); };
        const Pair best = best_of_rounds(ours, plain);
        std::printf("\n%-28s %11s %11s %10s\n", "60 KiB message file", "ours MB/s", "read() MB/s", "ours/read");
        std::printf("%-28s %11.1f %11.1f %9.2fx\n", "bildirim::dosya_icerik_al", mb_per_s(best.ours, kFileSize),
                    mb_per_s(best.reference, kFileSize), best.ours / best.reference);
    }

    ::unlink(path.c_str());
    ::rmdir(bildirim::kStoreDir);
    if (::chdir(previous) != 0)
        std::perror("chdir back");
    ::rmdir(dir);
    return ok;
}

}  // namespace

int main()
{
    std::mt19937_64 rng(12345);
    std::string buffer(kSizes[sizeof kSizes / sizeof kSizes[0] - 1], '\0');
    for (char& c : buffer)
        c = static_cast<char>(rng() & 0xff);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        std::fprintf(stderr, "EVP_MD_CTX_new failed\n");
        return 1;
    }

    std::printf("MB/s = 10^6 bytes/s, best of %d rounds of %.1f s; ratios > 1 mean ours is faster.\n", kRounds,
                kRoundSeconds);
    std::printf("Default paths: SHA-256 %s, SHA-512 %s\n\n", path_name(sha256_active_path()),
                path_name(sha512_active_path()));
    std::printf("%-8s %-9s %8s %11s %11s %11s %10s %10s\n", "hash", "path", "size", "ours MB/s", "class MB/s",
                "OpenSSL", "ours/OSSL", "class/OSSL");

    // Every path for SHA-256 and SHA-512; SHA-224 and SHA-384 share their
    // base's transform, so the default path shows them.
    const Sha256Path default256 = sha256_active_path();
    const Sha512Path default512 = sha512_active_path();
    int status = 0;
    for (const Hash& hash : kHashes) {
        EVP_MD* md = EVP_MD_fetch(nullptr, hash.openssl_name, nullptr);
        if (md == nullptr) {
            std::fprintf(stderr, "OpenSSL has no %s\n", hash.openssl_name);
            status = 1;
            continue;
        }
        const bool base = std::strcmp(hash.name, "SHA-256") == 0 || std::strcmp(hash.name, "SHA-512") == 0;
        if (hash.sha256_family) {
            for (Sha256Path path : {Sha256Path::ShaNi, Sha256Path::Portable}) {
                if (!base && path != default256)
                    continue;
                if (!sha256_path_supported(path)) {
                    std::printf("%-8s %-9s (not supported on this CPU)\n", hash.name, path_name(path));
                    continue;
                }
                sha256_force_path(path);
                bench_hash(hash, path_name(path), buffer, ctx, md);
            }
            sha256_force_path(default256);
        } else {
            for (Sha512Path path : {Sha512Path::Avx2, Sha512Path::Sse2, Sha512Path::Portable}) {
                if (!base && path != default512)
                    continue;
                if (!sha512_path_supported(path)) {
                    std::printf("%-8s %-9s (not supported on this CPU)\n", hash.name, path_name(path));
                    continue;
                }
                sha512_force_path(path);
                bench_hash(hash, path_name(path), buffer, ctx, md);
            }
            sha512_force_path(default512);
        }
        EVP_MD_free(md);
    }
    EVP_MD_CTX_free(ctx);

    if (!bench_message_read(rng))
        status = 1;
    return status;
}
