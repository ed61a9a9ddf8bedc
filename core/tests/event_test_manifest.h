#pragma once
// The manifest the event tests share, and small doubles of the objects that
// event fields hold.

#include <cstring>
#include <string>

#include "core/context_collection.h"
#include "core/event_manifest.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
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

// The configuration behind the manifest. A configuration needs a module,
// a filter, a receiver and one dispatch besides its events.
inline constexpr const char *kSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 }
    filter Pass 0x3F9
    receiver Sink 0x3F9

    field 1 Time type 1 wire 1
    field 2 Identity type 1 wire 1
    field 3 Zero type 1 wire 1
    field 10 Count type 3 wire 0
    field 11 Name type 0x2000 wire 2
    field 12 Blob type 0x4000 wire 2
    field 13 Tags type 0x8817 wire 2
    field 14 BadTags type 0x0803 wire 2
    field 15 Context type 0x0400 wire 2
    field 16 NoSize type 6 wire 0
    field 17 Port type 11 wire 0
    field 18 Required type 0x0400 wire 2
    field 72 Expected type 3 wire 0
    field 79 Unknown type 3 wire 0

    common Time tag 1
    common Identity tag 2
    common Zero optional tag 3

    event 0x00010000 ClassZero { Count }
    event 0x00800001 Sample attribute 7 flags 1 {
        Count tag 10
        Name tag 11
        Blob optional tag 12
        Tags optional tag 13
        BadTags optional tag 14
        Context optional tag 15
        NoSize optional tag 16
        Port optional tag 17
    }
    event 0x00800002 NoCommon flags 2 { Count }
    event 0x00800003 Wide flags 12 {
        Required optional tag 18 requires 0x91A2B3C4D5E6F708
        Context optional tag 15
    }
    event 0x00800004 Empty flags 2 { }

    route Sample { node Pass { yes { now Sink } no { } } }
)";

class TestManifest {
public:
    TestManifest() : m_Configuration(kSource) {}
    TestManifest(const TestManifest &) = delete;
    TestManifest &operator=(const TestManifest &) = delete;

    bool Ok() const { return m_Configuration.Ok(); }
    const std::string &Error() const { return m_Configuration.Error(); }
    const EventInfoManifest *Manifest() const { return m_Configuration.Manifest(); }

private:
    qv::testing::CompiledConfiguration m_Configuration;
};

// An empty tag collection; its count shows the references fields hold.
class FakeTags : public qv::testing::TestObject<ITagCollection> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetElementSize() override { return sizeof(ULONG64); }
    NTSTATUS GetTagCount(ULONG *count) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFirstTag(ULONG, TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NO_MORE_FILES; }
    NTSTATUS GetNextTag(TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NO_MORE_FILES; }
    NTSTATUS GetTags(ULONG64 *, ULONG, ULONG *count) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetStartAndEndTags(ULONG64 *, ULONG64 *) override { return STATUS_NO_MORE_FILES; }
    bool IsTagRange() override { return false; }
    bool ContainsTag(const ULONG64 *) override { return false; }
    NTSTATUS Duplicate(ITagCollection **collection) override
    {
        *collection = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS IsSubsetOf(ITagCollection *, bool *subset) override
    {
        *subset = true;
        return STATUS_SUCCESS;
    }
    TagState *GetTagState() override { return nullptr; }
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
    IContextCollectionFormat *GetFormat() override { return nullptr; }
    NTSTATUS GetElement(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetFieldElementAt(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementByLabelOrFieldId(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementCount(USHORT, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementCountByLabelOrFieldId(USHORT, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetLabelAttribute(USHORT, USHORT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Serialize(UCHAR *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved9(ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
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
