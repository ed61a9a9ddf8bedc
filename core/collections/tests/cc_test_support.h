#pragma once
// Shared helpers of the context-collection tests: the program's component
// manager with contexts that enable the library's classes, definition
// records built in memory, and the pool tags whose counters must return to
// zero once everything is released.

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/class_table.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "runtime/testing/pool_counters.h"

namespace cc_test {

// The classes of the library that this build's class table has.
inline std::vector<ULONG> LibraryClasses()
{
    std::vector<ULONG> classes;
    for (const ULONG id : {CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection, CLID_CcPopulateInterface,
                           CLID_EventFormatRegistrar}) {
        for (const CLASS_TABLE_ENTRY &row : GetClassTable()) {
            if (row.ClassId == id) {
                classes.push_back(id);
            }
        }
    }
    return classes;
}

inline bool ClassTableHas(ULONG classId)
{
    for (const CLASS_TABLE_ENTRY &row : GetClassTable()) {
        if (row.ClassId == classId) {
            return true;
        }
    }
    return false;
}

// The sensor's manager over the program's class table and any number of
// contexts enabling the library's classes. Context collections are
// initialised for the process once.
class Program {
public:
    Program()
    {
        InitializeContextCollections();
        ComponentModelInitHook();
        m_Classes = LibraryClasses();
        m_Status = CreateComponentManager(&m_Manager, &m_Handle);
    }
    ~Program()
    {
        if (m_Manager != nullptr) {
            for (auto &holder : m_Contexts) {
                m_Manager->UninitializeComponents(holder->Context);
            }
            m_Manager->Release();
        }
        ComponentModelUninitHook();
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    NTSTATUS Status() const { return m_Status; }

    // A new context enabling the library's classes; null on failure.
    ComponentContext *NewContext()
    {
        if (m_Manager == nullptr) {
            return nullptr;
        }
        auto holder = std::make_unique<Holder>();
        holder->Entry = COMPONENT_MODULE_ENTRY{14, "sarnel-sensor", 1, "", 0, 0,
                                               static_cast<USHORT>(m_Classes.size()), m_Classes.data()};
        holder->Modules = SUB_CONFIG_MODULES{0, 1, &holder->Entry};
        if (!NT_SUCCESS(m_Manager->InitializeComponents(reinterpret_cast<const SubConfig *>(&holder->Modules),
                                                        &holder->Context))) {
            return nullptr;
        }
        m_Contexts.push_back(std::move(holder));
        return m_Contexts.back()->Context;
    }

private:
    struct Holder {
        COMPONENT_MODULE_ENTRY Entry{};
        SUB_CONFIG_MODULES Modules{};
        ComponentContext *Context = nullptr;
    };

    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
    IComponentManager *m_Manager = nullptr;
    ModuleHandle m_Handle = nullptr;
    std::vector<ULONG> m_Classes;
    std::vector<std::unique_ptr<Holder>> m_Contexts;
};

// ---- Definition records ------------------------------------------------------

inline CcLabelConfig Label(USHORT winType, USHORT cardinality = CcCardinalityZeroOrMore, USHORT kind = 0,
                           ULONG64 value = 0, USHORT fieldId = 0, USHORT attribute = 0)
{
    return CcLabelConfig{static_cast<USHORT>(cardinality | (attribute != 0 ? CC_LABEL_FLAG_ATTRIBUTE : 0)), winType,
                         fieldId, value, kind};
}

inline CcInterfaceLabelConfig InterfaceLabel(USHORT winType, USHORT kind = CcInterfaceLabelValue,
                                             ULONG64 interfaceId = 0)
{
    return CcInterfaceLabelConfig{kind, winType, interfaceId};
}

// One label's fulfilment: a path and packed default items.
struct LabelSource {
    std::vector<USHORT> Path;
    USHORT DefaultCount = 0;
    std::vector<UCHAR> Defaults; // packed items
};

// Packs default items of a plain type.
template <typename T>
std::vector<UCHAR> Items(std::initializer_list<T> values)
{
    std::vector<UCHAR> bytes;
    for (const T &value : values) {
        const auto *raw = reinterpret_cast<const UCHAR *>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
    }
    return bytes;
}

// A factory configuration whose records and arrays live in this object (the
// addresses stay put: every array is a deque element, never moved).
class FactoryConfig {
public:
    FactoryConfig &Format(ULONG64 id, std::vector<CcLabelConfig> labels)
    {
        auto &stored = m_LabelArrays.emplace_back(std::move(labels));
        m_Formats.push_back(CcFormatConfig{id, static_cast<USHORT>(stored.size()),
                                           stored.empty() ? nullptr : stored.data()});
        return *this;
    }
    FactoryConfig &Interface(ULONG64 id, std::vector<CcInterfaceLabelConfig> labels)
    {
        auto &stored = m_InterfaceLabelArrays.emplace_back(std::move(labels));
        m_Interfaces.push_back(CcInterfaceConfig{id, static_cast<USHORT>(stored.size()),
                                                 stored.empty() ? nullptr : stored.data()});
        return *this;
    }
    // How formatId fulfils interfaceId: one source per interface label.
    FactoryConfig &Fulfillment(ULONG64 interfaceId, ULONG64 formatId, std::vector<LabelSource> sources)
    {
        auto &kept = m_Sources.emplace_back(std::move(sources));
        auto &labels = m_FulfillmentLabels.emplace_back();
        for (const LabelSource &source : kept) {
            labels.push_back(CcLabelFulfillmentConfig{static_cast<USHORT>(source.Path.size()),
                                                      source.Path.empty() ? nullptr : source.Path.data(),
                                                      source.DefaultCount,
                                                      source.Defaults.empty() ? nullptr : source.Defaults.data()});
        }
        auto &format = m_FormatFulfillments.emplace_back();
        format = CcFormatFulfillmentConfig{formatId, {}, labels.empty() ? nullptr : labels.data()};
        m_Fulfillments.push_back(CcInterfaceFulfillmentConfig{interfaceId, 1, &format});
        return *this;
    }

    const CcFactoryConfig *Get()
    {
        m_FormatArray.assign(m_Formats.begin(), m_Formats.end());
        m_InterfaceArray.assign(m_Interfaces.begin(), m_Interfaces.end());
        m_FulfillmentArray.assign(m_Fulfillments.begin(), m_Fulfillments.end());
        m_Config = CcFactoryConfig{0,
                                   static_cast<ULONG>(m_FormatArray.size()),
                                   m_FormatArray.empty() ? nullptr : m_FormatArray.data(),
                                   static_cast<ULONG>(m_InterfaceArray.size()),
                                   m_InterfaceArray.empty() ? nullptr : m_InterfaceArray.data(),
                                   static_cast<ULONG>(m_FulfillmentArray.size()),
                                   m_FulfillmentArray.empty() ? nullptr : m_FulfillmentArray.data()};
        return &m_Config;
    }

    const CcFormatConfig *FormatRecord(size_t index) const { return &m_Formats[index]; }
    const CcInterfaceConfig *InterfaceRecord(size_t index) const { return &m_Interfaces[index]; }
    const CcInterfaceFulfillmentConfig *FulfillmentRecord(size_t index) const { return &m_Fulfillments[index]; }

private:
    std::deque<std::vector<CcLabelConfig>> m_LabelArrays;
    std::deque<std::vector<CcInterfaceLabelConfig>> m_InterfaceLabelArrays;
    std::deque<std::vector<LabelSource>> m_Sources;
    std::deque<std::vector<CcLabelFulfillmentConfig>> m_FulfillmentLabels;
    std::deque<CcFormatFulfillmentConfig> m_FormatFulfillments;
    std::deque<CcFormatConfig> m_Formats;
    std::deque<CcInterfaceConfig> m_Interfaces;
    std::deque<CcInterfaceFulfillmentConfig> m_Fulfillments;
    std::vector<CcFormatConfig> m_FormatArray;
    std::vector<CcInterfaceConfig> m_InterfaceArray;
    std::vector<CcInterfaceFulfillmentConfig> m_FulfillmentArray;
    CcFactoryConfig m_Config{};
};

// ---- Pool counters -----------------------------------------------------------

// The library's own tags, the component objects' tag and the tags of the
// referenced values it creates.
inline std::vector<ULONG> LibraryTags()
{
    std::vector<ULONG> tags;
    for (ULONG tag = QV_TAG_CC_FORMAT_LABELS; tag <= QV_TAG_CC_DEFAULT_VALUE; ++tag) {
        tags.push_back(tag);
    }
    tags.push_back(QV_TAG_OBJECT);
    tags.push_back(256);
    return tags;
}

// Expects every library tag's current object count to be 0.
inline void ExpectBaseline(const qv::testing::PoolCounters &counters)
{
    for (const ULONG tag : LibraryTags()) {
        EXPECT_EQ(counters.Objects(tag), 0) << "pool tag index " << tag;
        EXPECT_EQ(counters.Bytes(tag), 0) << "pool tag index " << tag;
    }
    EXPECT_EQ(counters.InvalidFrees(), 0);
}

// ---- Handy calls -------------------------------------------------------------

inline IContextCollectionFormatFactory *Factory(ComponentContext *context)
{
    IContextCollectionFormatFactory *factory = nullptr;
    EXPECT_EQ(GetContextCollectionFormatFactory(context, &factory), STATUS_SUCCESS);
    return factory;
}

inline IPopulateCollection *NewCollection(ComponentContext *context)
{
    void *object = nullptr;
    EXPECT_EQ(ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object),
              STATUS_SUCCESS);
    return static_cast<IPopulateCollection *>(object);
}

inline IContextCollectionFormat *GetFormat(IContextCollectionFormatFactory *factory, ULONG64 id)
{
    IContextCollectionFormat *format = nullptr;
    EXPECT_EQ(factory->GetFormat(id, &format), STATUS_SUCCESS) << std::hex << id;
    return format;
}

inline ULONG RefCount(ReferencedUnicodeString *string)
{
    return __atomic_load_n(&string->m_RefCount, __ATOMIC_SEQ_CST);
}
inline ULONG RefCount(ReferencedSizedBuffer *buffer)
{
    return __atomic_load_n(&buffer->m_RefCount, __ATOMIC_SEQ_CST);
}

} // namespace cc_test
