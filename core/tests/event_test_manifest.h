#pragma once
// The manifest the event tests share, and small doubles of the objects that
// event fields hold.

#include <cstring>
#include <vector>

#include "core/context_collection.h"
#include "core/event_manifest.h"
#include "core/testing/manifest_bus.h"

namespace event_test {

// Field ids and their types.
enum : USHORT {
    kTime = 1,       // u64, common
    kIdentity = 2,   // u64, common
    kZero = 3,       // u64, common
    kCount = 10,     // u32
    kName = 11,      // string
    kBlob = 12,      // buffer
    kTags = 13,      // tag collection
    kBadTags = 14,   // collection of another type
    kContext = 15,   // context collection
    kNoSize = 16,    // a type without a size
    kPort = 17,      // u16, optional
    kRequired = 18,  // context collection that must fulfil kRequirement
    kExpected = 72,  // never reported when undeclared
    kUnknown = 79,   // in the field table, declared by no event
    kFieldTableSize = 80,
};

enum : ULONG {
    kEvent = 0x00800001,         // class 1: own fields plus the common ones
    kClassZero = 0x00010000,     // class 0: no common fields
    kNoCommon = 0x00800002,      // flags say no common fields
    kWide = 0x00800003,          // wide entries, lineage flags 2 and 4
    kEmpty = 0x00800004,         // no own fields
};

inline constexpr ULONG64 kRequirement = 0x91A2B3C4D5E6F708ull;

class TestManifest {
public:
    TestManifest()
    {
        m_Fields.resize(kFieldTableSize);
        SetType(kTime, 1);
        SetType(kIdentity, 1);
        SetType(kZero, 1);
        SetType(kCount, 3);
        SetType(kName, FIELD_TYPE_STRING);
        SetType(kBlob, FIELD_TYPE_BUFFER);
        SetType(kTags, FIELD_TYPE_TAG_COLLECTION);
        SetType(kBadTags, FIELD_TYPE_COLLECTION | 3);
        SetType(kContext, FIELD_TYPE_CONTEXT_COLLECTION);
        SetType(kNoSize, 6);
        SetType(kPort, 11);
        SetType(kRequired, FIELD_TYPE_CONTEXT_COLLECTION);
        SetType(kExpected, 3);
        SetType(kUnknown, 3);

        m_Common = {{kTime, 1, 0}, {kIdentity, 2, 0}, {kZero, 3, EVENT_FIELD_OPTIONAL}};
        m_Own = {{kCount, 10, 0},       {kName, 11, 0},     {kBlob, 12, EVENT_FIELD_OPTIONAL},
                 {kTags, 13, EVENT_FIELD_OPTIONAL}, {kBadTags, 14, EVENT_FIELD_OPTIONAL},
                 {kContext, 15, EVENT_FIELD_OPTIONAL}, {kNoSize, 16, EVENT_FIELD_OPTIONAL},
                 {kPort, 17, EVENT_FIELD_OPTIONAL}};
        m_ClassZeroOwn = {{kCount, 10, 0}};
        m_Wide = {{kRequired, 18, EVENT_FIELD_OPTIONAL, 1}, {kContext, 15, EVENT_FIELD_OPTIONAL, 0}};
        m_Index = {0, kRequirement};

        m_Events = {
            {kClassZero, 0, 0, static_cast<USHORT>(m_ClassZeroOwn.size()), m_ClassZeroOwn.data()},
            {kEvent, 7, EVENT_FLAG_ATTRIBUTE, static_cast<USHORT>(m_Own.size()), m_Own.data()},
            {kNoCommon, 0, EVENT_FLAG_NO_COMMON_FIELDS, static_cast<USHORT>(m_ClassZeroOwn.size()),
             m_ClassZeroOwn.data()},
            {kWide, 0, EVENT_FLAG_WIDE_FIELD_ENTRIES | EVENT_FLAG_LINEAGE_2 | EVENT_FLAG_LINEAGE_4,
             static_cast<USHORT>(m_Wide.size()), m_Wide.data()},
            {kEmpty, 0, EVENT_FLAG_NO_COMMON_FIELDS, 0, nullptr},
        };
        m_Manifest = {static_cast<USHORT>(m_Fields.size()), m_Fields.data(),
                      static_cast<USHORT>(m_Events.size()), m_Events.data(),
                      static_cast<USHORT>(m_Common.size()), m_Common.data(),
                      static_cast<USHORT>(m_Index.size()), m_Index.data()};
    }
    TestManifest(const TestManifest &) = delete;
    TestManifest &operator=(const TestManifest &) = delete;

    const EventInfoManifest *Manifest() const { return &m_Manifest; }

private:
    void SetType(USHORT field, USHORT type) { m_Fields[field] = {type, 0, 0}; }

    std::vector<MANIFEST_FIELD_ENTRY> m_Fields;
    std::vector<EVENT_FIELD_ENTRY> m_Common;
    std::vector<EVENT_FIELD_ENTRY> m_Own;
    std::vector<EVENT_FIELD_ENTRY> m_ClassZeroOwn;
    std::vector<EVENT_FIELD_ENTRY_WIDE> m_Wide;
    std::vector<ULONG64> m_Index;
    std::vector<MANIFEST_EVENT_ENTRY> m_Events;
    EventInfoManifest m_Manifest{};
};

// A tag collection: any object; its count shows the references fields hold.
class FakeTags : public qv::testing::TestObject<IObject> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
};

// A completed context collection whose format fulfils one interface id.
class FakeCollection : public qv::testing::TestObject<IContextCollection> {
public:
    explicit FakeCollection(ULONG64 formatId, ULONG64 fulfils = 0) : m_FormatId(formatId), m_Fulfils(fulfils) {}

    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG64 GetFormatId() override { return m_FormatId; }
    BOOLEAN FulfillsInterface(ComponentContext *context, ULONG64 interfaceId) override
    {
        m_AskedContext = context;
        m_AskedInterface = interfaceId;
        return interfaceId != 0 && interfaceId == m_Fulfils ? TRUE : FALSE;
    }

    ComponentContext *m_AskedContext = nullptr;
    ULONG64 m_AskedInterface = 0;

private:
    ULONG64 m_FormatId;
    ULONG64 m_Fulfils;
};

inline UNICODE_STRING Text(const char16_t *text)
{
    const size_t characters = std::char_traits<char16_t>::length(text);
    return UNICODE_STRING{static_cast<USHORT>(characters * 2), static_cast<USHORT>(characters * 2),
                          const_cast<char16_t *>(text)};
}

} // namespace event_test
