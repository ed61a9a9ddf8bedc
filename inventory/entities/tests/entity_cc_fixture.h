#pragma once
// A component context that makes context collections (with an active event
// bus, as the table appender needs), the byte form of a collection decoded
// back, and a text of a label's elements of every kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cc_model.h"
#include "core/collections/cc_decode.h"
#include "core/collections/cc_format_factory.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/entities/tests/entity_test_support.h"

namespace qv::testing {

class EntityCcTest : public ::testing::Test {
protected:
    EntityCcTest()
        : m_Program((InitializeContextCollections(),
                     std::vector<ULONG>{CLID_PopulateEvent, CLID_ContextCollectionFormatFactory,
                                        CLID_CcPopulateCollection, CLID_CcPopulateInterface, CLID_VciEntityKinds})),
          m_Bus(nullptr)
    {
    }
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        void *object = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_VciEntityKinds, IID_IObject, &object), STATUS_SUCCESS);
        m_Component = static_cast<IObject *>(object);
        ASSERT_EQ(GetContextCollectionFormatFactory(m_Program.Context(), &m_Factory), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        s_Bus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);
    }
    void TearDown() override
    {
        SetActiveEventBusRoutine(nullptr);
        s_Bus = nullptr;
        ReleaseInterface(m_Component);
        ReleaseInterface(m_Factory);
    }

    static NTSTATUS ActiveBus(ComponentContext *, ULONG interfaceId, void **object)
    {
        return s_Bus->QueryInterface(interfaceId, object);
    }

    std::vector<UCHAR> Bytes(IContextCollection *collection)
    {
        ULONG size = 0;
        EXPECT_EQ(collection->Serialize(nullptr, 0, &size), STATUS_SUCCESS);
        std::vector<UCHAR> bytes(size);
        EXPECT_EQ(collection->Serialize(bytes.data(), size, &size), STATUS_SUCCESS);
        return bytes;
    }

    // The collection back from its byte form (null when it does not decode).
    IContextCollection *Decode(const std::vector<UCHAR> &bytes, NTSTATUS expected = STATUS_SUCCESS)
    {
        IContextCollection *decoded = nullptr;
        ULONG consumed = 0;
        EXPECT_EQ(ContextCollectionFromProtobuf(&decoded, m_Factory, m_Program.Context(), bytes.data(),
                                                static_cast<ULONG>(bytes.size()), &consumed),
                  expected);
        return decoded;
    }
    IContextCollection *Decode(IContextCollection *collection) { return Decode(Bytes(collection)); }

    ProgramContext m_Program;
    RecordingBus m_Bus;
    IObject *m_Component = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    static inline RecordingBus *s_Bus = nullptr;
};

std::string LabelText(IContextCollection *collection, USHORT label);

// One element as text: kind letter and value; nested collections as
// "{format: label|label...}".
inline std::string ElementText(const CC_ELEMENT &element)
{
    switch (element.Kind) {
    case CcElementUInt8:
        return "u8:" + std::to_string(element.UInt8);
    case CcElementInt8:
        return "i8:" + std::to_string(element.Int8);
    case CcElementUInt16:
        return "u16:" + std::to_string(element.UInt16);
    case CcElementInt16:
        return "i16:" + std::to_string(element.Int16);
    case CcElementUInt32:
        return std::to_string(element.UInt32);
    case CcElementInt32:
        return "i32:" + std::to_string(element.Int32);
    case CcElementUInt64:
        return std::to_string(element.UInt64);
    case CcElementInt64:
        return "i64:" + std::to_string(element.Int64);
    case CcElementUnicodeString: {
        const UNICODE_STRING *s = ReferencedUnicodeString::GetString(element.String);
        return "'" + Narrow(VciWString(s->Buffer, s->Length / 2)) + "'";
    }
    case CcElementSizedBuffer: {
        const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(element.Buffer);
        return "[" + Hex(b->Data, b->Size) + "]";
    }
    case CcElementTagCollection: {
        std::string text = "tags:";
        TagEnumerationContext walk{};
        ULONG size = 8;
        ULONG64 tag = 0;
        for (NTSTATUS status = element.Tags->GetFirstTag(0, &walk, &size, &tag); NT_SUCCESS(status);
             status = element.Tags->GetNextTag(&walk, &size, &tag)) {
            text += std::to_string(tag) + ";";
            size = 8;
        }
        return text;
    }
    case CcElementCollection:
    case CcElementInterface: {
        IContextCollection *nested = element.Kind == CcElementCollection ? element.Collection
                                                                         : element.Interface->GetContextCollection();
        std::string text =
            (element.Kind == CcElementInterface ? "view{" : "{") + std::to_string(nested->GetFormatId()) + ":";
        const USHORT labels = nested->GetFormat()->GetLabelCount();
        for (USHORT label = 0; label < labels; ++label) {
            text += (label == 0 ? "" : "|") + LabelText(nested, label);
        }
        return text + "}";
    }
    default:
        return "kind" + std::to_string(element.Kind);
    }
}

inline std::string LabelText(IContextCollection *collection, USHORT label)
{
    ULONG count = 0;
    if (!NT_SUCCESS(collection->GetElementCount(label, &count))) {
        return "?";
    }
    std::string text;
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        EXPECT_EQ(collection->GetElement(label, i, &element), STATUS_SUCCESS);
        text += (i == 0 ? "" : ",") + ElementText(element);
    }
    return text;
}

// The whole collection as text.
inline std::string CollectionText(IContextCollection *collection)
{
    return ElementText(CcMakePointerElement(CcElementCollection, collection));
}

} // namespace qv::testing
