#pragma once
// Builds manifests for the tests: format 2 minor 0 or 1, or format 1, from a
// list of records whose text and byte fields are laid out after the records.

#include <cstring>
#include <string>
#include <vector>

#include "cloud/lfo/manifest.h"

namespace qv::testing {

struct ManifestEntry {
    ULONG TypeFlags = MANIFEST_TYPE_DOWNLOAD;
    ULONG CompletionEvent = 0x308005DF;
    std::string Server = "dl.example";
    USHORT Port = 443;
    std::string Path = "/files/a.bin";
    std::string Target = "Data/a.bin";
    std::string Encrypted = std::string(32, 'e');
    std::string Plain = std::string(32, 'p');
    std::string Key = "key";
    std::string Iv = "iv";
    std::string Module = "";
    std::string Package = "";
    USHORT RecordVersion = 1; // minor 1 only
    USHORT ExtraBytes = 0;    // minor 1: offsetToNext beyond the 112 or 120
    ULONG A = 0, B = 0, C = 0, D = 0;
};

class ManifestBuilder {
public:
    // format 2 with the minor version, or format 1 (minor ignored).
    static std::vector<UCHAR> Build(const std::vector<ManifestEntry> &entries, USHORT format = 2, USHORT minor = 0)
    {
        const ULONG header = format == 1 ? MANIFEST_LEGACY_HEADER_SIZE : MANIFEST_HEADER_SIZE;
        std::vector<ULONG> sizes;
        ULONG records = 0;
        for (const auto &e : entries) {
            ULONG size = MANIFEST_RECORD_SIZE;
            if (format == 2 && minor == 1) {
                size = (e.RecordVersion > 1 ? MANIFEST_RECORD_V2_MINIMUM : MANIFEST_RECORD_V1_MINIMUM) + e.ExtraBytes;
            }
            sizes.push_back(size);
            records += size;
        }
        std::vector<UCHAR> out(header + records, 0);
        auto put16 = [&](ULONG at, USHORT v) { memcpy(&out[at], &v, 2); };
        auto put32 = [&](ULONG at, ULONG v) { memcpy(&out[at], &v, 4); };
        if (format == 1) {
            put32(2, 1);
            put32(6, MANIFEST_MAGIC);
            put16(10, static_cast<USHORT>(entries.size()));
        } else {
            put16(2, 2);
            put16(4, minor);
            put32(6, MANIFEST_MAGIC);
            put16(10, static_cast<USHORT>(entries.size()));
            put32(14, header);
        }
        auto field = [&](ULONG at, const std::string &text) {
            put16(at, static_cast<USHORT>(text.size()));
            put32(at + 2, text.empty() ? 0 : static_cast<ULONG>(out.size()));
            out.insert(out.end(), text.begin(), text.end());
        };
        ULONG record = header;
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto &e = entries[i];
            if (format == 2 && minor == 1) {
                put16(record, e.RecordVersion);
                put16(record + 2, static_cast<USHORT>(sizes[i]));
                put32(record + 4, e.TypeFlags);
                put32(record + 8, e.CompletionEvent);
                put16(record + 22, e.Port);
                const ULONG at[] = {12, 24, 34, 44, 54, 64, 74, 84, 102};
                const std::string *values[] = {&e.Server, &e.Path, &e.Target, &e.Encrypted, &e.Plain,
                                               &e.Key,    &e.Iv,   &e.Module, &e.Package};
                for (int f = 0; f < 9; ++f) {
                    field(record + at[f], *values[f]);
                }
                put32(record + 94, e.A);
                put32(record + 98, e.B);
                if (e.RecordVersion > 1) {
                    put32(record + 112, e.C);
                    put32(record + 116, e.D);
                }
            } else {
                put32(record, e.TypeFlags);
                put32(record + 4, e.CompletionEvent);
                put16(record + 18, e.Port);
                const ULONG at[] = {8, 20, 30, 40, 50, 60, 70, 80};
                const std::string *values[] = {&e.Server, &e.Path, &e.Target, &e.Encrypted,
                                               &e.Plain,  &e.Key,  &e.Iv,     &e.Module};
                for (int f = 0; f < 8; ++f) {
                    field(record + at[f], *values[f]);
                }
            }
            record += sizes[i];
        }
        return out;
    }
};

} // namespace qv::testing
