#pragma once
// Shared equipment of the rule-program tests: sources from the checked-in
// set assembled by qvdzasm's library, field access on the stored (not yet
// fixed-up) form, and loads checked for pool balance.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detect/rules/darozazozu_config.h"
#include "sim/content/dz_source.h"

namespace dztest {

using Bytes = std::vector<uint8_t>;

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string SourcePath(const std::string &name) { return std::string(QV_DZ_SOURCES) + "/" + name; }

inline qvsim::DzAssembly Assemble(const std::string &text, bool keepOrder = false)
{
    qvsim::DzAssembly assembly;
    std::string error;
    qvsim::DzAssembleOptions options;
    options.KeepOrder = keepOrder;
    EXPECT_TRUE(qvsim::AssembleDzText(text, options, &assembly, &error)) << error << "\n" << text;
    return assembly;
}

inline uint64_t Get(const Bytes &b, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = v << 8 | b.at(at + i);
    }
    return v;
}

inline void Put(Bytes *b, size_t at, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) {
        b->at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Loads a copy of exactly the file's size, so that a read past it shows
// under the sanitizers; the object is released at once.
inline NTSTATUS Load(const Bytes &file, ULONG engineVersion, const DarozazozuEngineConfig **chosenIndexOut = nullptr,
                     size_t *chosen = nullptr, const std::vector<uint32_t> *records = nullptr)
{
    (void)chosenIndexOut;
    DarozazozuConfigObject *object = nullptr;
    const NTSTATUS status = LoadDarozazozuChannelFile(file.data(), file.size(), engineVersion, &object);
    if (object != nullptr) {
        if (chosen != nullptr && records != nullptr) {
            const auto offset = reinterpret_cast<const UCHAR *>(object->ChosenEngineConfig()) - object->FileCopy();
            *chosen = SIZE_MAX;
            for (size_t i = 0; i < records->size(); ++i) {
                if ((*records)[i] == static_cast<uint32_t>(offset)) {
                    *chosen = i;
                }
            }
        }
        object->ReleaseConfig();
    }
    return status;
}

} // namespace dztest

namespace dztest {

inline std::string Source(const std::string &name) { return ReadText(SourcePath(name)); }

// The stored offset in a pointer slot (before fix-up).
inline size_t Rva(const Bytes &file, size_t slot) { return static_cast<size_t>(Get(file, slot, 4)); }

// Offset in the file of record `index` of the configuration table whose
// {count, pointer} pair is at `field` of configuration `config`.
inline size_t TableRecord(const qvsim::DzAssembly &a, const Bytes &file, size_t field, size_t size, size_t index,
                          size_t config = 0)
{
    const size_t base = a.ConfigOffsets.at(config);
    return base + Rva(file, base + field + 2) + size * index;
}

// Offset in the file of what the pointer slot at file offset `slot` of
// configuration `config` names.
inline size_t Target(const qvsim::DzAssembly &a, const Bytes &file, size_t slot, size_t config = 0)
{
    return a.ConfigOffsets.at(config) + Rva(file, slot);
}

} // namespace dztest
