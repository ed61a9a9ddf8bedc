#pragma once
// The interface of a probe plugin: the holder calls every plugin, in its
// order, for every probe, every declaration tag and the close of the pass;
// plugins answer only with marks on the probe records. An operation a plugin
// leaves at the base version is never called, and 0xC0000002 from any
// operation counts as success.

#include <new>
#include <type_traits>

#include "runtime/base/ntstatus.h"

struct btf;
struct bpf_object;
class BpfProbe;
class PluginHolder;
struct ProbeTag;

// The operations a plugin may override, one bit each.
enum : ULONG {
    PROBE_PLUGIN_RESET = 0x01,
    PROBE_PLUGIN_HANDLE_PROBE = 0x02,
    PROBE_PLUGIN_HANDLE_TAGGED_PROBE = 0x04,
    PROBE_PLUGIN_HANDLE_TAGGED_TYPE_ID = 0x08,
    PROBE_PLUGIN_HANDLE_NO_MORE_TAGS = 0x10,
    PROBE_PLUGIN_HANDLE_FINALIZE_OBJECT = 0x20,
    PROBE_PLUGIN_ALL_OPERATIONS = 0x3F,
};

class ProbePlugin {
public:
    // Operations: the PROBE_PLUGIN_ bits of the operations the plugin
    // overrides; ProbePluginOperationsOf<Self>() works them out.
    explicit ProbePlugin(ULONG Operations = PROBE_PLUGIN_ALL_OPERATIONS) : m_Operations(Operations) {}
    virtual ~ProbePlugin();
    ProbePlugin(const ProbePlugin &) = delete;
    ProbePlugin &operator=(const ProbePlugin &) = delete;

    // The plugin's name in messages.
    virtual const char *GetName() const = 0;
    // Once, when the holder is initialised, with the kernel's BTF.
    virtual NTSTATUS Initialize(struct btf *KernelBtf);
    // At the start of every object pass.
    virtual void Reset();
    // Once per program, in the object's program order, before any tag.
    virtual NTSTATUS HandleProbe(PluginHolder *Holder, BpfProbe *Probe);
    // A tag on the function of a probe's program.
    virtual NTSTATUS HandleTaggedProbe(PluginHolder *Holder, const ProbeTag &Tag, BpfProbe *Probe);
    // Every tag, on whatever type it is.
    virtual NTSTATUS HandleTaggedTypeId(PluginHolder *Holder, struct bpf_object *Object, const ProbeTag &Tag,
                                        ULONG TypeId);
    virtual NTSTATUS HandleNoMoreTags(PluginHolder *Holder, struct bpf_object *Object);
    virtual NTSTATUS HandleFinalizeObject(PluginHolder *Holder, struct bpf_object *Object);

    bool Implements(ULONG Operation) const { return (m_Operations & Operation) != 0; }
    ULONG GetOperations() const { return m_Operations; }
    // Times a base version of an operation was reached (a plugin declared an
    // operation it does not override).
    ULONG GetBaseCalls() const { return m_BaseCalls; }

private:
    ULONG m_Operations;
    ULONG m_BaseCalls = 0;
};

// The PROBE_PLUGIN_ bits of the operations Plugin overrides: an operation
// that Plugin does not declare resolves to ProbePlugin's own member. Use it
// in the plugin's constructor: MyPlugin() : ProbePlugin(ProbePluginOperationsOf<MyPlugin>()) {}
template <typename Plugin>
constexpr ULONG ProbePluginOperationsOf()
{
    ULONG operations = 0;
    if constexpr (!std::is_same_v<decltype(&Plugin::Reset), decltype(&ProbePlugin::Reset)>) {
        operations |= PROBE_PLUGIN_RESET;
    }
    if constexpr (!std::is_same_v<decltype(&Plugin::HandleProbe), decltype(&ProbePlugin::HandleProbe)>) {
        operations |= PROBE_PLUGIN_HANDLE_PROBE;
    }
    if constexpr (!std::is_same_v<decltype(&Plugin::HandleTaggedProbe), decltype(&ProbePlugin::HandleTaggedProbe)>) {
        operations |= PROBE_PLUGIN_HANDLE_TAGGED_PROBE;
    }
    if constexpr (!std::is_same_v<decltype(&Plugin::HandleTaggedTypeId), decltype(&ProbePlugin::HandleTaggedTypeId)>) {
        operations |= PROBE_PLUGIN_HANDLE_TAGGED_TYPE_ID;
    }
    if constexpr (!std::is_same_v<decltype(&Plugin::HandleNoMoreTags), decltype(&ProbePlugin::HandleNoMoreTags)>) {
        operations |= PROBE_PLUGIN_HANDLE_NO_MORE_TAGS;
    }
    if constexpr (!std::is_same_v<decltype(&Plugin::HandleFinalizeObject),
                                  decltype(&ProbePlugin::HandleFinalizeObject)>) {
        operations |= PROBE_PLUGIN_HANDLE_FINALIZE_OBJECT;
    }
    return operations;
}

// Makes one plugin (allocated with new (QV_TAG_BPF_PLUGIN) or plain new;
// the holder deletes it). 0xC0000017 when it cannot be allocated.
using ProbePluginFactory = NTSTATUS (*)(ProbePlugin **Plugin);

struct ProbePluginFactoryRow {
    const char *Name;
    ProbePluginFactory Create;
};

// The factory of one plugin class; a plugin without a default constructor
// writes its own.
template <typename Plugin>
NTSTATUS CreateProbePlugin(ProbePlugin **Out)
{
    *Out = new (std::nothrow) Plugin();
    return *Out != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}
