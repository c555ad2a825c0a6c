#include "publishing.h"

#include "console.h"
#include "crypto/sha2.h"
#include "message_store.h"
#include "shared_names.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace bildirim {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// The first word of a line: leading blanks skipped, up to the next blank.
std::string first_word(const std::string& line)
{
    std::size_t begin = 0;
    while (begin < line.size() && is_blank(line[begin]))
        ++begin;
    std::size_t end = begin;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    return line.substr(begin, end - begin);
}

void publish_line(Kalvor::Node& node, const std::string& line)
{
    // The feed line echoed, then an empty line.
    satir(line, Oncelik::bilgi);
    satir("", Oncelik::bilgi);

    const std::string name = first_word(line);
    std::string content = dosya_icerik_al(name);
    if (sha256(content) != name) {
        satir("içerik uyumsuz", Oncelik::duyuru);
        return;
    }

    satir("içerik doğrulandı-besleme yapılıyor.");
    const bool content_put = node.put(name, Kalvor::Blob(content.begin(), content.end()), {});
    satir(std::string(content_put ? "1" : "0") + ":icerik besleme",
          content_put ? Oncelik::bilgi : Oncelik::uyari);
    if (!content_put) {
        satir("<<<<dosya içerik  besleme olumsuz>>>>", Oncelik::uyari);
        return;
    }
    satir("<<<<dosya içerik besleme yapıldı>>>>");

    // Announced only now, so a reader that sees the name finds its content.
    const bool announced = node.put(BILDIRIM_ANAHTAR, Kalvor::Blob(name.begin(), name.end()), {});
    satir(std::string(announced ? "1" : "0") + ":isim besleme",
          announced ? Oncelik::bilgi : Oncelik::uyari);
    satir(announced ? "<<<<dosya isim besleme yapıldı>>>>" : "<<<<dosya isim besleme olumsuz>>>>",
          announced ? Oncelik::bilgi : Oncelik::uyari);
}

}  // namespace

void besleme_yap(Kalvor::Node& node)
{
    const int fd = ::open(BESLEME_LISTE.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;

    // Lines end at '\n'; bytes after the last one form no line. A read error
    // ends the pass like the end of the file.
    std::string line;
    char block[16 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (block[i] != '\n') {
                line.push_back(block[i]);
                continue;
            }
            publish_line(node, line);
            line.clear();
        }
    }
    ::close(fd);
}

}  // namespace bildirim
