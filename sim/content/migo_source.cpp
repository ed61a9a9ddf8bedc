// Template channel files from readable source.

#include "sim/content/migo_source.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "detect/rules/darozazozu_format.h"
#include "sim/content/dz_source.h"

namespace qvsim {

namespace {

using Bytes = std::vector<uint8_t>;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void Fail(const std::string &message) { throw Failure(message); }

uint64_t Number(const std::string &word)
{
    try {
        size_t used = 0;
        const uint64_t v = std::stoull(word, &used, 0);
        if (used != word.size()) {
            Fail("not a number: " + word);
        }
        return v;
    } catch (const std::logic_error &) {
        Fail("not a number: " + word);
    }
}

struct BbidEntry {
    uint32_t Kind;
    uint64_t Value;
    uint32_t Id;
};

struct Scope {
    uint32_t Id = 0;
    long Config = -1;
    std::vector<BbidEntry> Map;
    std::vector<uint64_t> Triggers;
};

struct Engine {
    uint32_t Version = 0;
    uint32_t TemplateVersion = 0;
    std::vector<Scope> Scopes;
};

class File {
public:
    size_t Size() const { return m_Bytes.size(); }
    size_t Reserve(size_t n)
    {
        const size_t at = m_Bytes.size();
        m_Bytes.resize(at + n);
        return at;
    }
    void Put(size_t at, uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i) {
            m_Bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    uint64_t Get(size_t at, int n) const
    {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = v << 8 | m_Bytes[at + i];
        }
        return v;
    }
    void Slot(size_t at, size_t target)
    {
        Put(at, target, 4);
        m_Slots.push_back(at);
    }
    // A configuration blob whose own chain starts at `chain`: its slots join
    // the file's chain, their offsets counted from the file start.
    size_t AppendConfig(const Bytes &config, size_t chain)
    {
        const size_t at = Reserve(config.size());
        std::copy(config.begin(), config.end(), m_Bytes.begin() + static_cast<long>(at));
        for (size_t slot = chain;;) {
            if (slot + 8 > config.size()) {
                Fail("a configuration's fix-up chain leaves it");
            }
            const uint64_t target = Get(at + slot, 4);
            const uint64_t distance = Get(at + slot + 4, 4);
            Slot(at + slot, target == 0 ? 0 : at + target);
            if (distance == 0) {
                break;
            }
            slot += distance;
        }
        return at;
    }
    Bytes Link()
    {
        std::sort(m_Slots.begin(), m_Slots.end());
        if (m_Slots.empty() || m_Slots.front() != DAROZAZOZU_FILE_CHAIN_OFFSET) {
            Fail("fix-up chain does not start at its slot");
        }
        for (size_t i = 0; i < m_Slots.size(); ++i) {
            Put(m_Slots[i] + 4, i + 1 < m_Slots.size() ? m_Slots[i + 1] - m_Slots[i] : 0, 4);
        }
        return m_Bytes;
    }

private:
    Bytes m_Bytes;
    std::vector<size_t> m_Slots;
};

} // namespace

namespace {

// The loader's order: behaviour ids by value then kind, triggers by event
// id then rank.
void SortScopeEntries(Scope *s)
{
    std::stable_sort(s->Map.begin(), s->Map.end(), [](const BbidEntry &a, const BbidEntry &b) {
        return a.Value != b.Value ? a.Value < b.Value : a.Kind < b.Kind;
    });
    std::stable_sort(s->Triggers.begin(), s->Triggers.end(), [](uint64_t a, uint64_t b) {
        const auto rank = [](uint64_t v) {
            const auto low = static_cast<uint32_t>(v);
            return (low & 0x10000) != 0 ? (low >> 17) & 0xFF : (low >> 23) & 0x1F;
        };
        return (a & 0xFFFF) != (b & 0xFFFF) ? (a & 0xFFFF) < (b & 0xFFFF) : rank(a) < rank(b);
    });
}

// A scope's record at `at`: its id, its behaviour-id map and configuration
// (none for "-"), and its triggers.
void WriteScope(File &file, const Scope &s, size_t at, const std::vector<Bytes> &configs)
{
    file.Put(at, s.Id, 4);
    if (s.Config < 0) {
        file.Slot(at + 4, 0);
        file.Slot(at + 12, 0);
    } else {
        if (static_cast<size_t>(s.Config) >= configs.size()) {
            Fail("scope names configuration " + std::to_string(s.Config));
        }
        const size_t map = file.Reserve(12);
        file.Put(map, s.Map.size(), 4);
        const size_t items = file.Reserve(16 * s.Map.size());
        for (size_t k = 0; k < s.Map.size(); ++k) {
            file.Put(items + 16 * k, s.Map[k].Kind, 4);
            file.Put(items + 16 * k + 4, s.Map[k].Value, 8);
            file.Put(items + 16 * k + 12, s.Map[k].Id, 4);
        }
        file.Slot(map + 4, s.Map.empty() ? map : items);
        file.Slot(at + 12, map);
        const size_t config = file.AppendConfig(configs[s.Config], DAROZAZOZU_CONFIG_CHAIN_OFFSET);
        file.Slot(at + 4, config);
    }
    file.Put(at + 20, s.Triggers.size(), 4);
    const size_t triggers = file.Reserve(8 * s.Triggers.size());
    for (size_t k = 0; k < s.Triggers.size(); ++k) {
        file.Put(triggers + 8 * k, s.Triggers[k], 8);
    }
    file.Slot(at + 24, s.Triggers.empty() ? 0 : triggers);
}

} // namespace

uint64_t MigoTriggerEntry(uint16_t eventId, uint32_t rank) { return eventId | 0x10000u | uint64_t{rank & 0xFF} << 17; }

bool AssembleMigoText(const std::string &text, const MigoAssembleOptions &options, MigoAssembly *out,
                      std::string *error)
{
    try {
        std::istringstream in(text);
        std::string rules = "channel 0\n";
        std::vector<Engine> engines;
        uint32_t contentType = 35;
        bool sawHeader = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) {
                w.push_back(word);
            }
            if (w.empty() || w[0][0] == '#') {
                continue;
            }
            const std::string &key = w[0];
            auto scope = [&]() -> Scope & {
                if (engines.empty() || engines.back().Scopes.empty()) {
                    Fail("'" + key + "' outside a scope");
                }
                return engines.back().Scopes.back();
            };
            if (key == "migo") {
                if (w.size() < 2) {
                    Fail("migo needs a channel");
                }
                out->Channel = static_cast<uint32_t>(Number(w[1]));
                for (size_t i = 2; i < w.size(); ++i) {
                    if (w[i] == "type" && i + 1 < w.size()) {
                        contentType = static_cast<uint32_t>(Number(w[++i]));
                    } else if (w[i] == "versions" && i + 2 < w.size()) {
                        out->First = static_cast<uint32_t>(Number(w[++i]));
                        out->Last = static_cast<uint32_t>(Number(w[++i]));
                    } else {
                        Fail("migo: unknown word " + w[i]);
                    }
                }
                sawHeader = true;
            } else if (key == "engine") {
                if (w.size() < 2) {
                    Fail("engine needs a version");
                }
                Engine e;
                e.Version = static_cast<uint32_t>(Number(w[1]));
                e.TemplateVersion = w.size() > 2 ? static_cast<uint32_t>(Number(w[2])) : 0;
                engines.push_back(e);
            } else if (key == "scope") {
                if (engines.empty() || w.size() < 3) {
                    Fail("scope needs an engine, an id and a configuration");
                }
                Scope s;
                s.Id = static_cast<uint32_t>(Number(w[1]));
                s.Config = w[2] == "-" ? -1 : static_cast<long>(Number(w[2]));
                engines.back().Scopes.push_back(s);
            } else if (key == "bbid") {
                if (w.size() < 4) {
                    Fail("bbid needs a kind, a value and a behaviour id");
                }
                scope().Map.push_back(
                    {static_cast<uint32_t>(Number(w[1])), Number(w[2]), static_cast<uint32_t>(Number(w[3]))});
            } else if (key == "trigger") {
                if (w.size() < 3) {
                    Fail("trigger needs an event id and a rank");
                }
                scope().Triggers.push_back(
                    MigoTriggerEntry(static_cast<uint16_t>(Number(w[1])), static_cast<uint32_t>(Number(w[2]))));
            } else if (key == "triggerraw") {
                if (w.size() < 2) {
                    Fail("triggerraw needs a value");
                }
                scope().Triggers.push_back(Number(w[1]));
            } else if (key == "channel" || key == "engine" || key == "fmap" || key == "bmap") {
                Fail("'" + key + "' is not a template file record");
            } else {
                rules += line + "\n";
            }
        }
        if (!sawHeader) {
            Fail("no migo line");
        }
        DzAssembly assembly;
        DzAssembleOptions dzOptions;
        dzOptions.KeepOrder = options.KeepOrder;
        if (!AssembleDzText(rules, dzOptions, &assembly, error)) {
            return false;
        }
        std::vector<Bytes> configs;
        for (const uint32_t at : assembly.ConfigOffsets) {
            uint32_t size = 0;
            memcpy(&size, &assembly.Bytes[at + 4], 4);
            configs.emplace_back(assembly.Bytes.begin() + at, assembly.Bytes.begin() + at + size);
        }

        File file;
        file.Reserve(sizeof(DAROZAZOZU_CHANNEL_FILE_HEADER));
        file.Put(0, DAROZAZOZU_MAGIC, 4);
        file.Put(4, DAROZAZOZU_HEADER_VERSION, 2);
        file.Put(6, out->Channel, 4);
        file.Put(10, contentType, 2);
        file.Put(12, out->First, 4);
        file.Put(16, out->Last, 4);
        file.Put(20, engines.size(), 2);
        const size_t pointers = file.Reserve(8 * engines.size());
        file.Slot(DAROZAZOZU_FILE_CHAIN_OFFSET, engines.empty() ? 0 : pointers);
        for (size_t i = 0; i < engines.size(); ++i) {
            Engine &e = engines[i];
            const size_t scopesAt = e.Version == 3 ? 12 : 8;
            const size_t size = std::max<size_t>(scopesAt + 32 * e.Scopes.size(), e.Version == 3 ? 108 : 0);
            const size_t record = file.Reserve(size);
            file.Slot(pointers + 8 * i, record);
            file.Put(record, e.Version, 4);
            if (e.Version == 3) {
                file.Put(record + 4, e.TemplateVersion, 4);
            }
            file.Put(record + scopesAt - 4, e.Scopes.size(), 4);
            for (size_t j = 0; j < e.Scopes.size(); ++j) {
                if (!options.KeepOrder) {
                    SortScopeEntries(&e.Scopes[j]);
                }
                WriteScope(file, e.Scopes[j], record + scopesAt + 32 * j, configs);
            }
        }
        // Short files are still read as a whole header by the loader.
        if (file.Size() < 46) {
            file.Reserve(46 - file.Size());
        }
        out->Bytes = file.Link();
        return true;
    } catch (const Failure &failure) {
        *error = failure.what();
        return false;
    }
}

} // namespace qvsim
