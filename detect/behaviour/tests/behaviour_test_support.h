#pragma once
// The fields and events of the behaviour tests, declared as the sensor's
// manifest would, and a fixture that builds input events and reads what was
// thrown.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/context_collection.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "runtime/text/strings.h"

namespace qv::testing {

inline constexpr const char *kBehaviourFields = R"(
    field 2    ContextProcessId    type 1      wire 0
    field 6    ProcessUpid         type 1      wire 0
    field 10   ParentUpid          type 1      wire 0
    field 74   PatternId           type 3      wire 0
    field 103  ProcessGroupUpid    type 1      wire 0
    field 337  Tags                type 0x8817 wire 1
    field 581  ImageFileName       type 0x2006 wire 2
    field 637  GrandparentUpid     type 1      wire 0
    field 713  NewFlag             type 12     wire 0
    field 744  TemplateInstanceId  type 3      wire 0
    field 1311 PatternText         type 0x2006 wire 2
    field 1401 SessionUpid         type 1      wire 0
    field 1754 ContainerId         type 0x400F wire 2
    field 2261 TemplateText        type 0x2006 wire 2
    field 2342 ParentPatterns      type 0x2006 wire 2
    field 2343 GrandPatterns       type 0x2006 wire 2
    field 4299 BehaviorTags        type 0x8817 wire 1
    field 4927 ParentTemplates     type 0x2006 wire 2
    field 4928 GrandTemplates      type 0x2006 wire 2
    field 5133 EventPatternId      type 3      wire 0
    field 6903 CommandType         type 3      wire 0
    field 4530 Microbehaviors      type 0x400  wire 2
    field 4948 ParentPatternIds    type 0x400  wire 2
    field 5022 PatternIds          type 0x400  wire 2
    field 5389 TemplateIds         type 0x400  wire 2
    field 5652 NewPatternIds       type 0x400  wire 2
    field 5653 NewTemplateIds      type 0x400  wire 2
    field 6904 PatternsFirstTime   type 0x400  wire 2
    field 6905 PatternsRepeat      type 0x400  wire 2
    field 6906 TemplatesFirstTime  type 0x400  wire 2
    field 6907 TemplatesRepeat     type 0x400  wire 2
)";

// The ids of a collection's label (u32 or u64 elements), or of label 0 of
// each nested collection at label when nested.
inline std::vector<ULONG64> CollectionValues(const void *field, USHORT label = 0, bool nested = false)
{
    std::vector<ULONG64> values;
    if (field == nullptr) {
        return values;
    }
    IContextCollection *collection = *static_cast<IContextCollection *const *>(field);
    ULONG count = 0;
    if (collection == nullptr || !NT_SUCCESS(collection->GetElementCount(label, &count))) {
        return values;
    }
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        if (!NT_SUCCESS(collection->GetElement(label, i, &element))) {
            break;
        }
        if (nested) {
            CC_ELEMENT inner{};
            if (NT_SUCCESS(element.Collection->GetElement(0, 0, &inner))) {
                values.push_back(inner.Value);
            }
        } else {
            values.push_back(element.Value);
        }
    }
    return values;
}

inline std::u16string TextOf(const void *field)
{
    if (field == nullptr) {
        return u"<absent>";
    }
    const auto *text = static_cast<const UNICODE_STRING *>(field);
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

inline std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// A program context with the populate-event class and the listed classes, a
// recording bus over the given manifest source, and event building.
class BehaviourFixture {
public:
    BehaviourFixture(const std::string &source, std::vector<ULONG> classes)
        : m_Config(source), m_Program(WithCollections(std::move(classes))),
          m_Bus(m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr)
    {
        InitializeContextCollections();
        m_Bus.SetContext(m_Program.Context());
    }

    bool Ok() const { return m_Config.Ok() && NT_SUCCESS(m_Program.Status()); }
    std::string Error() const
    {
        return m_Config.Ok() ? "program context: " + std::to_string(static_cast<ULONG>(m_Program.Status()))
                             : m_Config.Error();
    }
    RecordingBus &Bus() { return m_Bus; }
    ProgramContext &Program() { return m_Program; }

    template <typename... Fields>
    IEvent *Event(ULONG eventId, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        return event;
    }
    ITagCollection *Tags(const std::vector<ULONG64> &tags)
    {
        ITagCollection *collection = nullptr;
        EXPECT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), static_cast<ULONG>(tags.size()), &collection),
                  STATUS_SUCCESS);
        return collection;
    }
    const void *Thrown(size_t index, USHORT fieldId) { return m_Bus.Throws()[index].Event->GetFieldData(fieldId); }

private:
    static std::vector<ULONG> WithCollections(std::vector<ULONG> classes)
    {
        classes.push_back(CLID_ContextCollectionFormatFactory);
        classes.push_back(CLID_CcPopulateCollection);
        return classes;
    }

    CompiledConfiguration m_Config;
    ProgramContext m_Program;
    RecordingBus m_Bus;
};

} // namespace qv::testing
