#pragma once
// Test doubles of the bounding tests: a bus that gives field types, events
// with a small field map (and IEnhanceEvent), a program context enabling the
// bounding classes, and installation of written channel files.

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/content_channels.h"
#include "core/tag_collection.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "detect/bounding/bounding_manager.h"
#include "detect/bounding/bounding_methods.h"
#include "sim/content/bounding_source.h"

namespace qv::testing {

// Field types of the tests: 32-bit, 64-bit and UTF-16 fields.
inline constexpr USHORT kField32 = 0x100;
inline constexpr USHORT kField32B = 0x101;
inline constexpr USHORT kField64 = 0x102;
inline constexpr USHORT kFieldText = 0x103;
inline constexpr USHORT kFieldKind = 0x110;
inline constexpr USHORT kFieldLimit = 0x111;
inline constexpr USHORT kFieldReset = 0x112;
inline constexpr USHORT kOnto32 = 7;     // 32-bit
inline constexpr USHORT kOntoSigned = 1; // 64-bit signed
inline constexpr USHORT kOntoUnsigned = 14;
inline constexpr USHORT kOntoText = 0x2000 | 6;

class FieldBus final : public ManifestBus {
public:
    FieldBus() : ManifestBus(nullptr) {}
    NTSTATUS GetFieldType(USHORT fieldId, USHORT *type) override
    {
        auto it = Types.find(fieldId);
        *type = it != Types.end() ? it->second : fieldId == kFieldText ? TextType : 0x0003;
        return STATUS_SUCCESS;
    }
    // Field types by id, over the defaults above.
    std::map<USHORT, USHORT> Types;
    // The text field's type: with the by-reference bit, or as the
    // configurations' manifests declare strings (0x2006).
    USHORT TextType = 0xA006;
    LONG GetFieldDataSize(USHORT fieldId, LONG *size) override
    {
        *size = fieldId == kField64 || fieldId == kFieldLimit || fieldId == kFieldReset ||
                        fieldId == BM_FIELD_EVENT_ORIGIN
                    ? 8
                    : 4;
        return *size;
    }
};

// An event with a few fields; stored values are 8 bytes (or a string, or a
// tag collection at 0x151). Adds through IEnhanceEvent are recorded.
class TestEvent final : public TestObject<IEvent>, public IEnhanceEvent {
public:
    explicit TestEvent(ULONG eventId) : m_EventId(eventId) {}
    ~TestEvent()
    {
        if (m_Tags != nullptr) {
            m_Tags->Release();
        }
    }
    ULONG AddRef() override { return ++m_RefCount; }
    ULONG Release() override { return --m_RefCount; }
    ULONG GetRefCount() override { return m_RefCount; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEnhanceEvent && m_Enhanceable) {
            *object = static_cast<IEnhanceEvent *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetEventId() override { return m_EventId; }
    const void *GetFieldData(USHORT fieldId) override
    {
        if (fieldId == BM_FIELD_TAGS) {
            return m_Tags != nullptr ? &m_Tags : nullptr;
        }
        if (fieldId == kFieldText) {
            return m_HasText ? &m_TextString : nullptr;
        }
        if (auto text = m_Strings.find(fieldId); text != m_Strings.end()) {
            return &text->second.second;
        }
        auto it = m_Values.find(fieldId);
        return it == m_Values.end() ? nullptr : &it->second;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

    NTSTATUS SetFieldDataInFieldList(IEventBus *, USHORT, const void *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetFieldDataInFieldListRaw(IEventBus *, USHORT, const void *, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS EnhanceFieldData(IEventBus *bus, USHORT fieldId, const void *value, ...) override
    {
        LONG size = 0;
        bus->GetFieldDataSize(fieldId, &size);
        ULONG64 stored = 0;
        std::memcpy(&stored, value, static_cast<size_t>(size));
        m_Values[fieldId] = stored;
        m_Added.push_back(fieldId);
        return STATUS_SUCCESS;
    }

    void Set(USHORT fieldId, ULONG64 value) { m_Values[fieldId] = value; }
    void SetText(const std::u16string &text)
    {
        m_Text = text;
        m_TextString = UNICODE_STRING{static_cast<USHORT>(m_Text.size() * 2), static_cast<USHORT>(m_Text.size() * 2),
                                      reinterpret_cast<PWSTR>(m_Text.data())};
        m_HasText = true;
    }
    // A text field of any id, held as events hold strings.
    void SetString(USHORT fieldId, const std::u16string &text)
    {
        auto &entry = m_Strings[fieldId];
        entry.first = text;
        const auto bytes = static_cast<USHORT>(entry.first.size() * 2);
        entry.second = UNICODE_STRING{bytes, bytes, reinterpret_cast<PWSTR>(entry.first.data())};
    }
    // Takes over the reference.
    void SetTags(ITagCollection *tags) { m_Tags = tags; }
    ULONG64 Value(USHORT fieldId) const { return m_Values.at(fieldId); }
    bool Has(USHORT fieldId) const { return m_Values.count(fieldId) != 0; }
    const std::vector<USHORT> &Added() const { return m_Added; }
    bool m_Enhanceable = true;

private:
    ULONG m_EventId;
    std::map<USHORT, ULONG64> m_Values;
    std::u16string m_Text;
    UNICODE_STRING m_TextString{};
    bool m_HasText = false;
    ITagCollection *m_Tags = nullptr;
    std::map<USHORT, std::pair<std::u16string, UNICODE_STRING>> m_Strings;
    std::vector<USHORT> m_Added;
};

// A program context with the bounding classes, tag sets and the passive queue.
class BoundingProgram {
public:
    BoundingProgram()
        : m_Program({CLID_TagSet, CLID_WorkQueuePassive, CLID_BoundingManager, CLID_BoundingActor,
                     CLID_EventOriginEnhancer, CLID_MaxCountBounding, CLID_RateLimitBounding,
                     CLID_RateLimitWithDeduplicationBounding})
    {
        m_Bus.SetContext(m_Program.Context());
    }
    NTSTATUS Status() const { return m_Program.Status(); }
    ProgramContext &Program() { return m_Program; }
    FieldBus &Bus() { return m_Bus; }

    // A collection of the given tags (one reference).
    ITagCollection *Tags(std::vector<ULONG64> tags)
    {
        ITagSet *set = nullptr;
        if (!NT_SUCCESS(m_Program.Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)))) {
            return nullptr;
        }
        std::vector<const ULONG64 *> refs;
        for (const ULONG64 &tag : tags) {
            refs.push_back(&tag);
        }
        (void)set->PopulateByArray(refs.data(), static_cast<ULONG>(refs.size()));
        ITagCollection *collection = nullptr;
        (void)set->ProduceTagCollection(false, &collection);
        set->Release();
        return collection;
    }

private:
    ProgramContext m_Program;
    FieldBus m_Bus;
};

// A manager of its own (not the singleton), for tests that need several.
class ManagerUnderTest {
public:
    explicit ManagerUnderTest(BoundingProgram &program) : m_Program(program)
    {
        m_Manager = new (QvNonPaged, QV_TAG_OBJECT) BoundingManager(program.Program().Context());
        m_Status = m_Manager->Initialize();
    }
    ~ManagerUnderTest() { static_cast<IBoundingManager *>(m_Manager)->Release(); }
    NTSTATUS Status() const { return m_Status; }
    BoundingManager *operator->() { return m_Manager; }
    BoundingManager *Get() { return m_Manager; }

    void Deliver(ULONG channel, std::vector<uint8_t> file)
    {
        m_Manager->OnChannelData(&m_Program.Bus(), channel, file.data(), file.size());
    }
    NTSTATUS Decide(TestEvent &event, BoundingDecision *decision, ULONG selectorClass = 0, UCHAR flag = 0,
                    UCHAR count = 1)
    {
        return m_Manager->GetBoundingDecision(&m_Program.Bus(), &event, selectorClass, flag, count, decision);
    }

private:
    BoundingProgram &m_Program;
    BoundingManager *m_Manager = nullptr;
    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
};

// A configuration whose selector on the event ids runs one root operator.
inline content::BmConfigSpec OneSelector(content::BmOpSpec root, std::vector<uint64_t> eventIds = {0x10},
                                         uint32_t depth = 16)
{
    content::BmConfigSpec config;
    config.StackDepth = depth;
    config.IdList.push_back(content::UShorts(std::move(eventIds)));
    content::BmSelectorSpec selector;
    selector.Name = u"test";
    selector.Root = std::move(root);
    config.Selectors.push_back(std::move(selector));
    return config;
}

inline content::BmOpSpec Op(uint8_t code, uint16_t minArgs, std::vector<content::BmArgSpec> args)
{
    content::BmOpSpec op;
    op.Code = code;
    op.MinArgs = minArgs;
    op.Args = std::move(args);
    return op;
}

// A decision operator of kind 1 (101), 0 (102) or 2 (103).
inline content::BmArgSpec Decide(uint8_t code, uint16_t priority, uint64_t flags = 0)
{
    return content::OpArg(Op(code, 2, {content::Immediate(priority, 7), content::Immediate(flags, 14)}));
}

} // namespace qv::testing
