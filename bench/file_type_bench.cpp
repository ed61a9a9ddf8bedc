// DetermineType over a mix of fixture buffers beside libmagic's
// magic_buffer on the same buffers (paired only when libmagic-dev is there).
// Goal: typing at least 20 times libmagic's buffers per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "files/type/file_type.h"

#if defined(QV_HAVE_LIBMAGIC)
#include <magic.h>
#endif

namespace {

using Bytes = std::vector<UCHAR>;

Bytes ReadHead(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes head(32768);
    in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

Bytes Zip(const std::string &name, const std::string &data)
{
    Bytes entry(30, 0);
    const ULONG sig = 0x04034B50;
    memcpy(entry.data(), &sig, 4);
    const ULONG size = static_cast<ULONG>(data.size());
    memcpy(entry.data() + 18, &size, 4);
    memcpy(entry.data() + 22, &size, 4);
    const USHORT nameLength = static_cast<USHORT>(name.size());
    memcpy(entry.data() + 26, &nameLength, 2);
    entry.insert(entry.end(), name.begin(), name.end());
    entry.insert(entry.end(), data.begin(), data.end());
    return entry;
}

// 32 KiB or less of: the host's shell (ELF), a zip, an OOXML zip, a PDF
// head, a shell script, plain text and a compound document.
const std::vector<Bytes> &Buffers()
{
    static const std::vector<Bytes> buffers = [] {
        std::vector<Bytes> set;
        set.push_back(ReadHead("/bin/sh"));
        set.push_back(Zip("a.txt", std::string(2000, 'a')));
        Bytes ooxml = Zip("[Content_Types].xml", "<Types/>");
        const Bytes doc = Zip("word/document.xml", std::string(3000, 'w'));
        ooxml.insert(ooxml.end(), doc.begin(), doc.end());
        set.push_back(ooxml);
        const std::string pdf = "%PDF-1.7\n" + std::string(4000, 'p');
        set.emplace_back(pdf.begin(), pdf.end());
        const std::string script = "#!/bin/sh\n" + std::string(1000, 'e');
        set.emplace_back(script.begin(), script.end());
        std::string text;
        for (int i = 0; i < 200; ++i) {
            text += "a line of ordinary text number " + std::to_string(i) + "\n";
        }
        set.emplace_back(text.begin(), text.end());
        Bytes ole(4096, 0);
        const UCHAR magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        memcpy(ole.data(), magic, sizeof(magic));
        ole[30] = 9;
        const UCHAR word[] = {0x06, 0x09, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
        memcpy(ole.data() + 592, word, sizeof(word));
        set.push_back(ole);
        return set;
    }();
    return buffers;
}

void BM_DetermineType(benchmark::State &state)
{
    const std::vector<Bytes> &buffers = Buffers();
    size_t next = 0;
    for (auto _ : state) {
        const Bytes &buffer = buffers[next++ % buffers.size()];
        USHORT subtype = 0;
        benchmark::DoNotOptimize(
            DetermineFileType(buffer.data(), static_cast<ULONG>(buffer.size()), buffer.size(), &subtype));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetermineType);

#if defined(QV_HAVE_LIBMAGIC)
void BM_LibmagicBuffer(benchmark::State &state)
{
    magic_t cookie = magic_open(MAGIC_NONE);
    if (cookie == nullptr || magic_load(cookie, nullptr) != 0) {
        state.SkipWithError("libmagic database not loadable");
        return;
    }
    const std::vector<Bytes> &buffers = Buffers();
    size_t next = 0;
    for (auto _ : state) {
        const Bytes &buffer = buffers[next++ % buffers.size()];
        benchmark::DoNotOptimize(magic_buffer(cookie, buffer.data(), buffer.size()));
    }
    state.SetItemsProcessed(state.iterations());
    magic_close(cookie);
}
BENCHMARK(BM_LibmagicBuffer);
#endif

} // namespace
