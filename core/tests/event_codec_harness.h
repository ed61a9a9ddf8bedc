#pragma once
// What the event codec needs around it, for its tests, fuzzer and benchmark:
// the program's component manager with a context built from an inline
// configuration's modules, a bus answering from that configuration's
// manifest in that context, the context's collection formats, and event
// building through PopulateEvent.

#include <initializer_list>
#include <string>
#include <utility>

#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"

namespace codec_test {

class CodecHarness {
public:
    // source: a configuration whose module enables the classes the codec
    // creates (0x3F9, 0x40D, 0x448, 0x44B, 0x487).
    explicit CodecHarness(const std::string &source) : m_Configuration(source), m_Bus(m_Configuration.Manifest())
    {
        if (!m_Configuration.Ok()) {
            m_Error = m_Configuration.Error();
            return;
        }
        InitializeContextCollections();
        ComponentModelInitHook();
        m_Hooked = true;
        NTSTATUS status = CreateComponentManager(&m_Manager, &m_Handle);
        if (NT_SUCCESS(status)) {
            status = m_Manager->InitializeComponents(m_Configuration.Sub(), &m_Context);
        }
        if (NT_SUCCESS(status)) {
            status = GetContextCollectionFormatFactory(m_Context, &m_Factory);
        }
        if (!NT_SUCCESS(status)) {
            m_Error = "set-up failed: status " + std::to_string(static_cast<ULONG>(status));
            return;
        }
        m_Bus.SetContext(m_Context);
    }
    ~CodecHarness()
    {
        ReleaseInterface(m_Factory);
        if (m_Manager != nullptr) {
            if (m_Context != nullptr) {
                m_Manager->UninitializeComponents(m_Context);
            }
            m_Manager->Release();
        }
        if (m_Hooked) {
            ComponentModelUninitHook();
        }
    }
    CodecHarness(const CodecHarness &) = delete;
    CodecHarness &operator=(const CodecHarness &) = delete;

    bool Ok() const { return m_Error.empty(); }
    const std::string &Error() const { return m_Error; }
    IEventBus *Bus() { return &m_Bus; }
    ComponentContext *Context() { return m_Context; }
    IContextCollectionFormatFactory *Factory() { return m_Factory; }

    // A new initialised populate event of the id (one reference), or null.
    IPopulateEvent *NewEvent(ULONG eventId)
    {
        void *object = nullptr;
        if (!NT_SUCCESS(ComponentContextOps.CreateInstance(m_Context, CLID_PopulateEvent, IID_IPopulateEvent,
                                                           &object))) {
            return nullptr;
        }
        auto *populate = static_cast<IPopulateEvent *>(object);
        if (!NT_SUCCESS(populate->InitializeEvent(eventId, &m_Bus))) {
            populate->Release();
            return nullptr;
        }
        return populate;
    }

    // Completes (allowing missing fields) and drops the populate reference.
    static IEvent *Complete(IPopulateEvent *populate, ULONG mode = COMPLETE_EVENT_ALLOW_MISSING)
    {
        IEvent *event = nullptr;
        const NTSTATUS status = populate->CompleteEvent(&event, mode);
        populate->Release();
        return NT_SUCCESS(status) ? event : nullptr;
    }

private:
    qv::testing::CompiledConfiguration m_Configuration;
    qv::testing::ManifestBus m_Bus;
    std::string m_Error;
    bool m_Hooked = false;
    IComponentManager *m_Manager = nullptr;
    ModuleHandle m_Handle = nullptr;
    ComponentContext *m_Context = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
};

// A tag collection of a real tag set holding the tags (one reference).
inline ITagCollection *MakeTags(std::initializer_list<ULONG64> tags)
{
    IObject *object = nullptr;
    if (!NT_SUCCESS(CreateTagSetInstance(nullptr, &object))) {
        return nullptr;
    }
    void *view = nullptr;
    const NTSTATUS status = object->QueryInterface(IID_ITagSet, &view);
    object->Release();
    if (!NT_SUCCESS(status)) {
        return nullptr;
    }
    auto *set = static_cast<ITagSet *>(view);
    for (const ULONG64 tag : tags) {
        const ULONG64 *refs[] = {&tag};
        set->PopulateByArray(refs, 1);
    }
    ITagCollection *collection = nullptr;
    set->ProduceTagCollection(false, &collection);
    set->Release();
    return collection;
}

} // namespace codec_test
