#pragma once
// Shared equipment of the template tests: a program context with the
// collection classes, the template formats registered in a factory the
// fixture holds, collections built by format, and template channel files
// from the template file assembler.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/context_collection.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "detect/rules/migo_config.h"
#include "detect/templates/migo_matches.h"
#include "sim/content/migo_source.h"

namespace templatetest {

using Bytes = std::vector<uint8_t>;

// An ordinary disposition and the input collection of the runs.
inline constexpr ULONG64 kOtherDisposition = 200;
inline constexpr ULONG64 kInputFormat = 0x932;

inline constexpr CcLabelConfig kU32Labels[] = {{CcCardinalityZeroOrMore, 5, 0, 0, CcLabelFormatPlain}};
inline const CcFormatConfig kTestFormats[] = {{kOtherDisposition, 1, kU32Labels}, {kInputFormat, 1, kU32Labels}};
inline const CcFactoryConfig kTestFormatConfig = {0, 2, kTestFormats, 0, nullptr, 0, nullptr};

inline Bytes AssembleMigo(const std::string &text)
{
    qvsim::MigoAssembly assembly;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleMigoText(text, {}, &assembly, &error)) << error << "\n" << text;
    return assembly.Bytes;
}

inline MigoConfigObject *LoadMigo(const std::string &text)
{
    const Bytes file = AssembleMigo(text);
    MigoConfigObject *object = nullptr;
    EXPECT_EQ(LoadMigoChannelFile(file.data(), file.size(), &object), STATUS_SUCCESS) << text;
    return object;
}

class CollectionWorld {
public:
    explicit CollectionWorld(std::vector<ULONG> classes = {}) : m_Program(WithCollections(std::move(classes)))
    {
        InitializeContextCollections();
        if (NT_SUCCESS(m_Program.Status()) &&
            NT_SUCCESS(GetContextCollectionFormatFactory(m_Program.Context(), &m_Factory))) {
            m_Ready = NT_SUCCESS(m_Factory->Initialize(GetMigoFormatConfig())) &&
                      NT_SUCCESS(m_Factory->Initialize(&kTestFormatConfig));
        }
    }
    ~CollectionWorld()
    {
        for (IContextCollection *c : m_Made) {
            c->Release();
        }
        ReleaseInterface(m_Factory);
    }
    bool Ready() const { return m_Ready; }
    ComponentContext *Context() { return m_Program.Context(); }
    qv::testing::ProgramContext &Program() { return m_Program; }

    // A collection of the format from (label, element) pairs; kept alive
    // by the world.
    IContextCollection *Make(ULONG64 formatId, const std::vector<std::pair<USHORT, CC_ELEMENT>> &elements)
    {
        IContextCollectionFormat *format = nullptr;
        EXPECT_EQ(m_Factory->GetFormat(formatId, &format), STATUS_SUCCESS);
        void *object = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_CcPopulateCollection, IID_IPopulateCollection, &object), STATUS_SUCCESS);
        auto *populate = static_cast<IPopulateCollection *>(object);
        EXPECT_EQ(populate->SetFormat(format), STATUS_SUCCESS);
        format->Release();
        for (const auto &[label, element] : elements) {
            EXPECT_EQ(populate->AppendElement(label, &element), STATUS_SUCCESS);
        }
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        m_Made.push_back(done);
        return done;
    }
    static CC_ELEMENT U32(ULONG v) { return CcMakeElement(CcElementUInt32, v); }
    static CC_ELEMENT Of(IContextCollection *c)
    {
        return CcMakeElement(CcElementCollection, reinterpret_cast<ULONG64>(c));
    }

    // Dispositions by id: 163 NoAction, 164 CancelInstance (with targets),
    // anything else an ordinary one.
    IContextCollection *Disposition(ULONG64 id, const std::vector<ULONG> &targets = {})
    {
        std::vector<std::pair<USHORT, CC_ELEMENT>> elements;
        for (ULONG t : targets) {
            elements.push_back({0, U32(t)});
        }
        return Make(id, elements);
    }
    IContextCollection *Match(ULONG instance, USHORT scope, const std::vector<IContextCollection *> &dispositions)
    {
        std::vector<std::pair<USHORT, CC_ELEMENT>> elements{{0, U32(instance)}, {1, U32(1)}, {2, U32(scope)}};
        for (IContextCollection *d : dispositions) {
            elements.push_back({3, Of(d)});
        }
        return Make(MIGO_FORMAT_MATCH, elements);
    }

private:
    static std::vector<ULONG> WithCollections(std::vector<ULONG> classes)
    {
        classes.push_back(CLID_ContextCollectionFormatFactory);
        classes.push_back(CLID_CcPopulateCollection);
        // The composition storage sweeps on the passive queue.
        classes.push_back(CLID_WorkQueuePassive);
        return classes;
    }

    qv::testing::ProgramContext m_Program;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    bool m_Ready = false;
    std::vector<IContextCollection *> m_Made;
};

// The instance ids of a label of a format-173 collection, by label 0 of
// each match.
inline std::vector<ULONG> InstancesAt(IContextCollection *matches, USHORT label)
{
    std::vector<ULONG> out;
    ULONG count = 0;
    if (matches == nullptr || !NT_SUCCESS(matches->GetElementCount(label, &count))) {
        return out;
    }
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT e{};
        EXPECT_EQ(matches->GetElement(label, i, &e), STATUS_SUCCESS);
        CC_ELEMENT id{};
        EXPECT_EQ(e.Collection->GetElement(0, 0, &id), STATUS_SUCCESS);
        out.push_back(id.UInt32);
    }
    return out;
}

} // namespace templatetest
