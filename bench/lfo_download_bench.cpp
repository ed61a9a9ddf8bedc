// Large-file downloads: the per-chunk header rewrite beside plain writes of
// the same 16 KiB chunks, and a whole SUCCESS response handled into a
// temporary file (receive, write, header per chunk, CRC, final rewrite)
// beside writing the same bytes to a file once. Sizes: 16 MiB and 256 MiB.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/lfo/lfo_download.h"
#include "cloud/testing/feeding_socket.h"
#include "runtime/base/product_roots.h"
#include "runtime/files/file.h"
#include "runtime/testing/temp_root.h"
#include "sensor/tls_library.h"

namespace {

constexpr size_t kChunk = 16384;

std::string Payload(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    return data;
}

void AppendBe(std::string &out, ULONG64 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void BM_ChunkWithHeaderRewrite(benchmark::State &state)
{
    qv::testing::TempRoot root;
    const std::string chunk = Payload(kChunk);
    const size_t chunks = static_cast<size_t>(state.range(0)) / kChunk;
    const bool header = state.range(1) != 0;
    for (auto _ : state) {
        int fd = -1;
        QvOpenFileAnsi((root.Path() / "opt" / "f").c_str(), QV_FILE_ACCESS_READ_WRITE,
                       QV_FILE_CREATE | QV_FILE_TRUNCATE, &fd);
        LfoFileHeader fileHeader{LFO_FILE_MAGIC, 1, 0, 0, {}, 0, 1, 0};
        QvSetFilePointer(fd, LFO_FILE_HEADER_SIZE, 0);
        ULONG remaining = static_cast<ULONG>(chunks * kChunk);
        for (size_t i = 0; i < chunks; ++i) {
            if (header) {
                WriteChunkUpdateHeader(fd, reinterpret_cast<const UCHAR *>(chunk.data()), kChunk, &fileHeader,
                                       &remaining);
            } else {
                ULONG written = 0;
                QvWriteFile(fd, chunk.data(), kChunk, &written);
            }
        }
        QvCloseFile(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * kChunk));
}
BENCHMARK(BM_ChunkWithHeaderRewrite)->Args({16 << 20, 1})->Args({16 << 20, 0})->Unit(benchmark::kMillisecond);

void BM_HandleSuccessResponse(benchmark::State &state)
{
    LoadTlsLibrary();
    qv::testing::TempRoot root;
    std::filesystem::create_directories(root.Path() / "opt" / "Downloads");
    const std::string payload = Payload(static_cast<size_t>(state.range(0)));
    std::string message;
    AppendBe(message, LFOPROTO_SUCCESS, 2);
    AppendBe(message, 2, 2);
    AppendBe(message, 54 + payload.size(), 4);
    AppendBe(message, 0, 4);
    AppendBe(message, payload.size(), 4);
    message.append(32, '\0');
    AppendBe(message, 0, 2);
    message += payload;
    AppendBe(message, crc32(0, reinterpret_cast<const Bytef *>(payload.data()), static_cast<uInt>(payload.size())), 4);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < message.size(); at += kChunk) {
        pieces.push_back(message.substr(at, kChunk));
    }
    const bool protocol = state.range(1) != 0;
    for (auto _ : state) {
        std::filesystem::remove(root.Path() / "opt" / "Downloads" / "F");
        if (protocol) {
            LfoDownloadState download;
            int fd = -1;
            USHORT error = 0;
            GetLfoFileHeader("Downloads/F", &download, &fd, &error);
            qv::testing::FeedingSocket socket(pieces);
            LfoConnection connection;
            connection.Socket = &socket;
            LfoRedirectState redirect;
            UNICODE_STRING text{};
            USHORT code = 0;
            if (!NT_SUCCESS(HandleLfoResponse(&connection, fd, &download, &redirect, &text, &code))) {
                state.SkipWithError("the response was refused");
            }
            QvCloseFile(fd);
        } else {
            int fd = -1;
            QvOpenFileAnsi((root.Path() / "opt" / "Downloads" / "F").c_str(), QV_FILE_ACCESS_READ_WRITE,
                           QV_FILE_CREATE | QV_FILE_TRUNCATE, &fd);
            for (const auto &piece : pieces) {
                ULONG written = 0;
                QvWriteFile(fd, piece.data(), static_cast<ULONG>(piece.size()), &written);
            }
            QvCloseFile(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_HandleSuccessResponse)
    ->Args({16 << 20, 1})
    ->Args({16 << 20, 0})
    ->Args({256 << 20, 1})
    ->Args({256 << 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
