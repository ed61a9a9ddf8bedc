#pragma once
// Channel files built in memory for the tests, the fuzzers' seeds and the
// benchmark: the 20-byte header, content, and the reference words of the
// fix-up chain, linked in ascending order when the file is finished.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

using Bytes = std::vector<uint8_t>;

class ChannelFileBuilder {
public:
    ChannelFileBuilder(uint32_t channel, uint16_t format, uint32_t first, uint32_t last,
                       uint32_t magic = 0xAAAAAAAA)
    {
        Put32(magic);
        Put16(0);
        Put32(channel);
        Put16(format);
        Put32(first);
        Put32(last);
    }

    size_t Size() const { return m_Bytes.size(); }
    size_t Put16(uint16_t v) { return Append(&v, 2); }
    size_t Put32(uint32_t v) { return Append(&v, 4); }
    size_t Put64(uint64_t v) { return Append(&v, 8); }
    size_t PutBytes(const Bytes &b) { return Append(b.data(), b.size()); }
    // A reference word to Target (0: null), linked into the chain by Finish.
    size_t PutReference(uint32_t target)
    {
        const size_t at = Put64(0);
        m_Links.push_back({at, target});
        return at;
    }
    void SetReference(size_t at, uint32_t target)
    {
        for (auto &link : m_Links) {
            if (link.first == at) {
                link.second = target;
            }
        }
    }
    // Writes each link as {target, distance to the next link}.
    Bytes Finish() const
    {
        Bytes out = m_Bytes;
        auto links = m_Links;
        std::sort(links.begin(), links.end());
        for (size_t i = 0; i < links.size(); ++i) {
            const uint32_t distance =
                i + 1 < links.size() ? static_cast<uint32_t>(links[i + 1].first - links[i].first) : 0;
            memcpy(&out[links[i].first], &links[i].second, 4);
            memcpy(&out[links[i].first + 4], &distance, 4);
        }
        return out;
    }

private:
    size_t Append(const void *p, size_t n)
    {
        const size_t at = m_Bytes.size();
        const auto *b = static_cast<const uint8_t *>(p);
        m_Bytes.insert(m_Bytes.end(), b, b + n);
        return at;
    }

    Bytes m_Bytes;
    std::vector<std::pair<size_t, uint32_t>> m_Links;
};

// One entry of a tag list: its hash bytes and tags.
struct TagEntry {
    Bytes Hash;
    std::vector<uint64_t> Tags;
    uint16_t ItemType = 3;
    uint16_t ItemSize = 8;
};

// A format-1 file: the current and the obsolete list (a missing list is a
// null reference).
inline Bytes BuildTagFile(uint32_t channel, uint32_t first, uint32_t last, const std::vector<TagEntry> *current,
                          const std::vector<TagEntry> *obsolete)
{
    ChannelFileBuilder file(channel, 1, first, last);
    const size_t listRefs[2] = {file.PutReference(0), file.PutReference(0)};
    const std::vector<TagEntry> *lists[2] = {current, obsolete};
    for (int l = 0; l < 2; ++l) {
        if (lists[l] == nullptr) {
            continue;
        }
        const auto &entries = *lists[l];
        const size_t list = file.Put32(static_cast<uint32_t>(entries.size()));
        const size_t entriesRef = file.PutReference(0);
        file.SetReference(listRefs[l], static_cast<uint32_t>(list));
        std::vector<size_t> itemRefs, hashRefs;
        const size_t array = file.Size();
        for (const TagEntry &entry : entries) {
            file.Put16(static_cast<uint16_t>(entry.Tags.size()));
            itemRefs.push_back(file.PutReference(0));
            file.Put16(static_cast<uint16_t>(entry.Hash.size()));
            hashRefs.push_back(file.PutReference(0));
        }
        file.SetReference(entriesRef, entries.empty() ? 0 : static_cast<uint32_t>(array));
        for (size_t e = 0; e < entries.size(); ++e) {
            const TagEntry &entry = entries[e];
            std::vector<size_t> valueRefs;
            const size_t items = file.Size();
            for (size_t t = 0; t < entry.Tags.size(); ++t) {
                file.Put16(entry.ItemType);
                file.Put16(entry.ItemSize);
                valueRefs.push_back(file.PutReference(0));
            }
            file.SetReference(itemRefs[e], entry.Tags.empty() ? 0 : static_cast<uint32_t>(items));
            for (size_t t = 0; t < entry.Tags.size(); ++t) {
                file.SetReference(valueRefs[t], static_cast<uint32_t>(file.Put64(entry.Tags[t])));
            }
            file.SetReference(hashRefs[e], entry.Hash.empty() ? 0 : static_cast<uint32_t>(file.PutBytes(entry.Hash)));
        }
    }
    return file.Finish();
}

} // namespace qv::testing
