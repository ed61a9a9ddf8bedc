// LZMA2 decoding by format id against liblzma's own decoders on the same
// bytes: a 2.5 MB single-block xz stream of structured records (UncompressBuffer
// with the size-only pass and with a known size, beside
// lzma_stream_buffer_decode) and a content patch against a 1 MB base
// (BuildPatchData + ApplyPatch, beside liblzma's raw decoder with the base as
// preset dictionary).

#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/compression.h"
#include "runtime/base/pool.h"

namespace {

using Bytes = std::vector<UCHAR>;
constexpr ULONG kTag = QV_TAG_CONFIG;

// Records like the ones configurations and channel files carry.
Bytes Records(size_t size, uint32_t seed)
{
    static const char *const kKeys[] = {"\"event\":", "\"pid\":", "\"path\":\"/usr/lib/x86_64-linux-gnu/",
                                        "\"sha256\":\"", "\"user\":\"root\",", "\"container\":", "},\n{"};
    Bytes data;
    data.reserve(size + 64);
    uint32_t x = seed;
    while (data.size() < size) {
        x = x * 1103515245u + 12345u;
        const char *key = kKeys[(x >> 16) % (sizeof(kKeys) / sizeof(kKeys[0]))];
        data.insert(data.end(), key, key + strlen(key));
        for (int i = 0; i < 6; ++i) {
            x = x * 1103515245u + 12345u;
            data.push_back("0123456789abcdef"[x >> 28]);
        }
    }
    data.resize(size);
    return data;
}

lzma_options_lzma Options(const Bytes *base)
{
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    if (base != nullptr) {
        options.preset_dict = base->data();
        options.preset_dict_size = static_cast<uint32_t>(base->size());
    }
    return options;
}

Bytes Encode(const Bytes &data, const Bytes *base, bool xz)
{
    lzma_options_lzma options = Options(base);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret init = xz ? lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64)
                             : lzma_raw_encoder(&stream, filters);
    if (init != LZMA_OK) {
        abort();
    }
    Bytes out(data.size() + data.size() / 4 + 4096);
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END) {
        abort();
    }
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
}

struct Fixture {
    Bytes Content = Records(2500000, 1);
    Bytes Xz = Encode(Content, nullptr, true);
    Bytes Base = Records(1000000, 2);
    Bytes Next;
    Bytes Diff;
    CompressObject *Object = nullptr;

    Fixture()
    {
        Next = Base;
        for (size_t i = 0; i < Next.size(); i += 4093) {
            Next[i] ^= 0x01;
        }
        const Bytes extra = Records(50000, 3);
        Next.insert(Next.begin() + 300000, extra.begin(), extra.end());
        Diff = Encode(Next, &Base, false);
        if (!NT_SUCCESS(CreateCompressObject(&Object))) {
            abort();
        }
    }
};

const Fixture &Get()
{
    static const Fixture fixture;
    return fixture;
}

void BM_UncompressBuffer(benchmark::State &state)
{
    const Fixture &f = Get();
    const bool knownSize = state.range(0) != 0;
    for (auto _ : state) {
        void *buffer = nullptr;
        ULONG length = knownSize ? static_cast<ULONG>(f.Content.size()) : 0;
        if (!NT_SUCCESS(UncompressBuffer(f.Object, QV_COMPRESSION_LZMA2, f.Xz.data(), static_cast<ULONG>(f.Xz.size()),
                                         &buffer, &length, kTag)) ||
            length != f.Content.size()) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
        ExFreePoolWithTag(buffer, kTag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Content.size()));
    state.counters["xz_bytes"] = static_cast<double>(f.Xz.size());
}
BENCHMARK(BM_UncompressBuffer)->ArgName("known_size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LiblzmaStreamBufferDecode(benchmark::State &state)
{
    const Fixture &f = Get();
    for (auto _ : state) {
        auto *out = static_cast<UCHAR *>(malloc(f.Content.size()));
        uint64_t memlimit = UINT64_MAX;
        size_t inPos = 0;
        size_t outPos = 0;
        if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, f.Xz.data(), &inPos, f.Xz.size(), out, &outPos,
                                      f.Content.size()) != LZMA_OK) {
            state.SkipWithError("decode failed");
            free(out);
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Content.size()));
}
BENCHMARK(BM_LiblzmaStreamBufferDecode)->Unit(benchmark::kMillisecond);

void BM_ApplyPatch(benchmark::State &state)
{
    const Fixture &f = Get();
    for (auto _ : state) {
        PATCH_DATA *record = nullptr;
        void *area = nullptr;
        const void *data = nullptr;
        ULONG length = 0;
        if (!NT_SUCCESS(BuildPatchData(f.Object, QV_COMPRESSION_LZMA2, f.Diff.data(), static_cast<ULONG>(f.Diff.size()),
                                       static_cast<ULONG>(f.Base.size()), kTag, &record, &area))) {
            state.SkipWithError("build failed");
            break;
        }
        memcpy(area, f.Base.data(), f.Base.size());
        const bool ok = NT_SUCCESS(ApplyPatch(f.Object, record, &data, &length)) && length == f.Next.size();
        benchmark::DoNotOptimize(data);
        FreePatchData(f.Object, record);
        if (!ok) {
            state.SkipWithError("apply failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Next.size()));
    state.counters["diff_bytes"] = static_cast<double>(f.Diff.size());
}
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond);

void BM_LiblzmaRawDecodeWithPreset(benchmark::State &state)
{
    const Fixture &f = Get();
    lzma_options_lzma options = Options(&f.Base);
    options.dict_size = static_cast<uint32_t>(f.Base.size() + f.Next.size());
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    for (auto _ : state) {
        // The same work as a patch: a block with the base, then the decode.
        auto *out = static_cast<UCHAR *>(malloc(f.Base.size() + f.Next.size()));
        memcpy(out, f.Base.data(), f.Base.size());
        size_t inPos = 0;
        size_t outPos = 0;
        if (lzma_raw_buffer_decode(filters, nullptr, f.Diff.data(), &inPos, f.Diff.size(), out + f.Base.size(),
                                   &outPos, f.Next.size()) != LZMA_OK) {
            state.SkipWithError("decode failed");
            free(out);
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Next.size()));
}
BENCHMARK(BM_LiblzmaRawDecodeWithPreset)->Unit(benchmark::kMillisecond);

} // namespace
