#pragma once
// Equipment of the filters' tests, fuzzers and benchmark: an event holding
// typed fields, and a filter configured from a written MF_CONFIG record.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/event.h"
#include "core/testing/manifest_bus.h"
#include "detect/filters/message_filter.h"
#include "runtime/base/pool.h"
#include "sim/content/correlator_source.h"

namespace qv::testing {

// Fields: scalars (8 bytes stored), UTF-16 strings and buffers.
class MfEvent final : public IEvent {
public:
    explicit MfEvent(ULONG id = 0x31000201) : m_Id(id) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetEventId() override { return m_Id; }
    const void *GetFieldData(USHORT fieldId) override
    {
        const auto it = m_Fields.find(fieldId);
        return it == m_Fields.end() ? nullptr : it->second->Record;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

    void Set(USHORT field, ULONG64 value)
    {
        auto slot = std::make_unique<Slot>();
        memcpy(slot->Record, &value, 8);
        m_Fields[field] = std::move(slot);
    }
    void SetText(USHORT field, const std::u16string &text)
    {
        auto slot = std::make_unique<Slot>();
        slot->Text = text;
        UNICODE_STRING s{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                         reinterpret_cast<PWSTR>(slot->Text.data())};
        memcpy(slot->Record, &s, sizeof(s));
        m_Fields[field] = std::move(slot);
    }
    void SetBytes(USHORT field, const std::vector<UCHAR> &bytes)
    {
        auto slot = std::make_unique<Slot>();
        slot->Bytes = bytes;
        SIZED_BUFFER b{static_cast<ULONG>(bytes.size()), slot->Bytes.data()};
        memcpy(slot->Record, &b, sizeof(b));
        m_Fields[field] = std::move(slot);
    }

private:
    struct Slot {
        alignas(8) UCHAR Record[16] = {};
        std::u16string Text;
        std::vector<UCHAR> Bytes;
    };
    ULONG m_Id;
    std::map<USHORT, std::unique_ptr<Slot>> m_Fields;
};

// A bus that gives the tests' field types: 0x40, 0x41 and 0x44 UTF-16, 0x45
// a buffer, 0x46 a context collection, any other a 32-bit number.
class MfBus final : public ManifestBus {
public:
    MfBus() : ManifestBus(nullptr) {}
    NTSTATUS GetFieldType(USHORT fieldId, USHORT *type) override
    {
        switch (fieldId) {
        case 0x40:
        case 0x41:
        case 0x44:
            *type = 0x2006;
            break;
        case 0x45:
            *type = 0x400F;
            break;
        case 0x46:
            *type = 0x8429;
            break;
        default:
            *type = 3;
            break;
        }
        return STATUS_SUCCESS;
    }
};

// A filter of its own over a written record (kept alive with it).
class FilterUnderTest {
public:
    explicit FilterUnderTest(ComponentContext *context = nullptr)
        : m_Filter(new (QvNonPaged, QV_TAG_OBJECT) MessageFilter(context))
    {
    }
    ~FilterUnderTest() { static_cast<IEventFilter *>(m_Filter)->Release(); }
    FilterUnderTest(const FilterUnderTest &) = delete;
    FilterUnderTest &operator=(const FilterUnderTest &) = delete;

    NTSTATUS Configure(const content::MfConfigSpec &spec)
    {
        m_Record = content::WriteMfConfig(spec);
        const size_t size = spec.SizeOverride >= 0 ? static_cast<size_t>(spec.SizeOverride) : m_Record.Size();
        MfBounds bounds{m_Record.Data(), m_Record.Data() + m_Record.Size()};
        return m_Filter->Configure(m_Record.Data(), size, bounds, false);
    }
    // As the bus configures it: a dynamic record registers its channel and
    // its template telemetry source in the filter's context.
    NTSTATUS ConfigureOnTheBus(const content::MfConfigSpec &spec)
    {
        m_Record = content::WriteMfConfig(spec);
        return m_Filter->PrepareSetConfiguration(m_Record.Data(), m_Record.Size(), nullptr, nullptr);
    }
    UCHAR Filter(IEvent *event, NTSTATUS *status = nullptr, IEventBus *bus = nullptr)
    {
        NTSTATUS local = STATUS_SUCCESS;
        const EVENT_DISPATCH_INFO info{bus != nullptr ? bus : &m_Bus, 0, nullptr};
        return m_Filter->FilterWithStatus(&info, event, status != nullptr ? status : &local);
    }
    MessageFilter *operator->() { return m_Filter; }

private:
    MessageFilter *m_Filter;
    content::ResolvedRecord m_Record;
    MfBus m_Bus;
};

} // namespace qv::testing
