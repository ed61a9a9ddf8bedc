#pragma once
// Messages of the download server, built the way the stand-in builds them,
// an xz encoder for compressed payloads (liblzma: LZMA2 lc=3 lp=0 pb=2,
// one block, no check), and the files the tests serve and read back.

#include <lzma.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cloud/lfo/lfo_download.h"

namespace qv::testing {

// Content that differs by seed and does not repeat within a chunk.
inline std::string Pattern(size_t size, int seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + seed) ^ (i >> 11));
    }
    return data;
}

inline void WriteFile(const std::filesystem::path &path, const std::string &data)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void AppendBe(std::string &out, ULONG64 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

inline std::string Sha256Of(const std::string &data)
{
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), 32);
}

inline ULONG Crc32Of(const std::string &data)
{
    return static_cast<ULONG>(crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

// A SUCCESS message carrying payload[offset:], for a final file `source`.
inline std::string SuccessMessage(const std::string &payload, ULONG offset, const std::string &source, USHORT flags,
                                  ULONG crcFlip = 0)
{
    std::string m;
    AppendBe(m, LFOPROTO_SUCCESS, 2);
    AppendBe(m, 2, 2);
    AppendBe(m, 54 + payload.size() - offset, 4);
    AppendBe(m, offset, 4);
    AppendBe(m, source.size(), 4);
    m += Sha256Of(source);
    AppendBe(m, flags, 2);
    m += payload.substr(offset);
    AppendBe(m, Crc32Of(payload) ^ crcFlip, 4);
    return m;
}

inline std::string FailureMessage(USHORT code, const std::string &text, ULONG lengthOverride = 0)
{
    std::string m;
    AppendBe(m, LFOPROTO_FAILURE, 2);
    AppendBe(m, 1, 2);
    AppendBe(m, lengthOverride != 0 ? lengthOverride : 16 + text.size(), 4);
    AppendBe(m, code, 2);
    m.append(6, '\0');
    return m + text;
}

inline std::string RedirectMessage(USHORT limit, const std::vector<std::pair<std::string, USHORT>> &endpoints,
                                   char token = 'T')
{
    std::string m;
    AppendBe(m, LFOPROTO_REDIRECT_RESPONSE, 2);
    AppendBe(m, 1, 2);
    AppendBe(m, 0, 4);
    m.append(16, token);
    AppendBe(m, limit, 2);
    AppendBe(m, endpoints.size(), 2);
    for (const auto &[host, port] : endpoints) {
        AppendBe(m, port, 2);
        AppendBe(m, host.size(), 2);
        m += host;
    }
    return m;
}

// A single-block xz stream of data without a check, from the streaming
// encoder (its block header has no sizes: 12 bytes, as Python's lzma writes).
inline std::string XzCompress(const std::string &data)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_NONE) != LZMA_OK) {
        return {};
    }
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<const uint8_t *>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<uint8_t *>(out.data());
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    return ret == LZMA_STREAM_END ? out : std::string();
}

} // namespace qv::testing
