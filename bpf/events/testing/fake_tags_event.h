#pragma once
// A tag collection over a fixed list of tags and an event that carries one
// in its tags field, for the tests of components that follow system tags.

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <vector>

#include "core/event.h"
#include "core/tag_collection.h"

namespace qv::testing {

class FakeTagCollection final : public ITagCollection {
public:
    FakeTagCollection(std::initializer_list<ULONG64> tags) : m_Tags(tags) {}
    explicit FakeTagCollection(std::vector<ULONG64> tags) : m_Tags(std::move(tags)) {}

    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs.load(); }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetElementSize() override { return 8; }
    NTSTATUS GetTagCount(ULONG *count) override
    {
        *count = static_cast<ULONG>(m_Tags.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFirstTag(ULONG, TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetNextTag(TagEnumerationContext *, ULONG *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetTags(ULONG64 *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStartAndEndTags(ULONG64 *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    bool IsTagRange() override { return false; }
    bool ContainsTag(const ULONG64 *tag) override
    {
        return std::find(m_Tags.begin(), m_Tags.end(), *tag) != m_Tags.end();
    }
    NTSTATUS Duplicate(ITagCollection **) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS IsSubsetOf(ITagCollection *, bool *) override { return STATUS_NOT_IMPLEMENTED; }
    TagState *GetTagState() override { return nullptr; }

private:
    std::vector<ULONG64> m_Tags;
    std::atomic<ULONG> m_Refs{1};
};

// An event of the given type whose field `fieldId` holds the collection
// (null: the field is absent).
class FakeTagsEvent final : public IEvent {
public:
    FakeTagsEvent(ULONG eventId, ITagCollection *tags, USHORT fieldId = 337)
        : m_EventId(eventId), m_Tags(tags), m_FieldId(fieldId)
    {
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetEventId() override { return m_EventId; }
    const void *GetFieldData(USHORT fieldId) override
    {
        return fieldId == m_FieldId && m_Tags != nullptr ? &m_Tags : nullptr;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    ULONG m_EventId;
    ITagCollection *m_Tags;
    USHORT m_FieldId;
};

} // namespace qv::testing
