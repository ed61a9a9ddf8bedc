#pragma once
// The module-family decoders' tests: a bus with ConfigZero's process block
// and its module, eBPF-program, SSH, PHP and inbound-HTTP block, each of
// those events routed to the recording receiver R, and the fields R saw.

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/testing/config_zero_fields.h"
#include "bpf/events/testing/exec_test_support.h"

namespace qv::testing {

inline const std::vector<const char *> &ModuleFamilyEvents()
{
    static const std::vector<const char *> names = {
        "LocalKernelModeLoadImage", "SyntheticLoadImage", "KernelImageRundownComplete",
        "BPFCommandIssued",         "SSHClientAuthenticated", "PhpScriptExecuted",
        "PhpStringEvaluated",       "PhpBase64Decoded",   "InboundHttpRequestSeen"};
    return names;
}

// ConfigZero's module-family block up to its routes.
inline std::string ModuleConfigBlock()
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t begin = all.find("# ---- Module, eBPF-program, SSH, PHP and inbound-HTTP events");
    const size_t end = begin == std::string::npos ? begin : all.find("\nroute ", begin);
    return end == std::string::npos ? std::string() : all.substr(begin, end + 1 - begin);
}

inline std::string ModuleBusSource()
{
    std::string source = ExecBusSource();
    // The configuration name (field 15) is the PHP script path's field.
    source += "field 15 ConfigurationName type 0x2006 wire 2\n";
    const std::string block = ModuleConfigBlock();
    source += ConfigZeroFieldsMissingFrom(source + block);
    source += block;
    for (const char *event : ModuleFamilyEvents()) {
        source += std::string("route ") + event + " { node F { yes { now R } } }\n";
    }
    return source;
}

// One received event: numbers by the manifest's width, texts as UTF-8,
// buffers as bytes.
struct ModuleSeenEvent {
    ULONG EventId = 0;
    std::map<USHORT, ULONG64> Numbers;
    std::map<USHORT, std::string> Texts;
    std::map<USHORT, std::vector<UCHAR>> Buffers;

    bool Has(USHORT field) const { return Numbers.count(field) + Texts.count(field) + Buffers.count(field) != 0; }
    ULONG64 Number(USHORT field) const
    {
        const auto found = Numbers.find(field);
        return found != Numbers.end() ? found->second : ~0ull;
    }
    std::string Text(USHORT field) const
    {
        const auto found = Texts.find(field);
        return found != Texts.end() ? found->second : "<absent>";
    }
    std::vector<UCHAR> Buffer(USHORT field) const
    {
        const auto found = Buffers.find(field);
        return found != Buffers.end() ? found->second : std::vector<UCHAR>{};
    }
};

class ModuleEventLog {
public:
    void Attach(IEventBus *bus)
    {
        m_Bus = bus;
        BusTestState::Get().OnEvent("R", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event,
                                                ULONG64) { Record(event); });
    }
    ~ModuleEventLog() { BusTestState::Get().OnEvent("R", {}); }
    std::vector<ModuleSeenEvent> Of(ULONG eventId) const
    {
        std::lock_guard lock(m_Lock);
        std::vector<ModuleSeenEvent> out;
        for (const ModuleSeenEvent &seen : m_Events) {
            if (seen.EventId == eventId) {
                out.push_back(seen);
            }
        }
        return out;
    }
    size_t Count() const
    {
        std::lock_guard lock(m_Lock);
        return m_Events.size();
    }
    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Events.clear();
    }

private:
    void Record(IEvent *event)
    {
        static const std::set<USHORT> texts = {13,   15,   78,   1610, 3506, 3510, 3860, 3861, 3862, 3863, 4176,
                                               4553, 4555, 4557, 6873, 6909, 7019, 7020, 7068, 7207};
        static const std::set<USHORT> buffers = {46, 173, 174, 1754, 2448, 6563, 7071};
        ModuleSeenEvent seen;
        seen.EventId = event->GetEventId();
        for (USHORT field = 1; field < 8000; ++field) {
            const void *value = event->GetFieldData(field);
            if (value == nullptr) {
                continue;
            }
            if (texts.count(field) != 0) {
                const auto *text = static_cast<const UNICODE_STRING *>(value);
                std::string utf8(text->Length * 2 + 1, '\0');
                ULONG bytes = 0;
                RtlUnicodeToUTF8Buffer(utf8.data(), static_cast<ULONG>(utf8.size() - 1), &bytes, text->Buffer,
                                       text->Length);
                seen.Texts[field] = utf8.substr(0, bytes);
            } else if (buffers.count(field) != 0) {
                const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
                seen.Buffers[field] = std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
            } else {
                LONG size = 0;
                m_Bus->GetFieldDataSize(field, &size);
                ULONG64 number = 0;
                memcpy(&number, value, size > 0 && size <= 8 ? static_cast<size_t>(size) : 0);
                seen.Numbers[field] = number;
            }
        }
        std::lock_guard lock(m_Lock);
        m_Events.push_back(std::move(seen));
    }

    IEventBus *m_Bus = nullptr;
    mutable std::mutex m_Lock;
    std::vector<ModuleSeenEvent> m_Events;
};

// A record of a fixed part (header kind set) and TLVs; tlv_size written at
// the given record offset.
class ModuleRecord {
public:
    template <typename Fixed>
    explicit ModuleRecord(const Fixed &fixed, size_t tlvSizeOffset) : m_TlvSizeOffset(tlvSizeOffset)
    {
        m_Bytes.resize(sizeof(fixed));
        memcpy(m_Bytes.data(), &fixed, sizeof(fixed));
        m_Fixed = sizeof(fixed);
    }
    ModuleRecord &Tlv(USHORT type, const void *value, size_t length)
    {
        const USHORT header[2] = {type, static_cast<USHORT>(length)};
        const auto *bytes = reinterpret_cast<const UCHAR *>(header);
        m_Bytes.insert(m_Bytes.end(), bytes, bytes + sizeof(header));
        const auto *data = static_cast<const UCHAR *>(value);
        m_Bytes.insert(m_Bytes.end(), data, data + length);
        return *this;
    }
    ModuleRecord &Text(USHORT type, const std::string &text) { return Tlv(type, text.c_str(), text.size() + 1); }
    ModuleRecord &Raw(const void *value, size_t length)
    {
        const auto *data = static_cast<const UCHAR *>(value);
        m_Bytes.insert(m_Bytes.end(), data, data + length);
        return *this;
    }
    std::vector<UCHAR> Build() const
    {
        std::vector<UCHAR> out = m_Bytes;
        if (m_TlvSizeOffset != 0) {
            const __u32 size = static_cast<__u32>(out.size() - m_Fixed);
            memcpy(out.data() + m_TlvSizeOffset, &size, 4);
        }
        return out;
    }

private:
    std::vector<UCHAR> m_Bytes;
    size_t m_Fixed = 0;
    size_t m_TlvSizeOffset;
};

} // namespace qv::testing
