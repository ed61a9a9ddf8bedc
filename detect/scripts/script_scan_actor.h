#pragma once
// ScriptScanActor: for process events of script interpreters, finds the
// script the interpreter was given (the event's script name, or the first
// candidate of the command line that is not an ELF file), resolves its real
// path in the process's mount namespace and throws the script scan event.

#include <string>
#include <string_view>
#include <vector>

#include "bpf/uprobes/mount_ns_file_handler.h"
#include "core/event_components.h"
#include "core/object.h"

inline constexpr ULONG CLID_ScriptScanActor = 0x40004E0;
inline constexpr ULONG SCRIPT_PATH_MAX = 4096;

// How an interpreter reads the options in front of its script: which of
// them say there is no script file (inline code, a module, standard input)
// and which take the next argument as their value.
enum class ScriptOptionGrammar {
    Shell,  // sh, bash and kin: clusters with c or s, -o/+o/-O/+O values, "-" ends options
    Python, // clusters with c or m, -W/-X values, "-" is standard input
    Plain,  // the inline-code option only, "-" is standard input
};

struct SCRIPT_INTERPRETER {
    const char *Name;
    const char *Option; // the inline-code option
    ScriptOptionGrammar Grammar;
};

// The interpreter whose name occurs in the executable's base name
// (case-insensitively, first row first), or null.
const SCRIPT_INTERPRETER *FindScriptInterpreter(const char *executable, size_t length);

// The arguments of argv (argv[0] first) that may name the script, in the
// order they are tried: the interpreter's operands, without its options and
// their values; none from the first option that says the script is not a
// file.
std::vector<std::string_view> ListScriptCandidates(const SCRIPT_INTERPRETER &interpreter,
                                                   const std::vector<std::string_view> &argv);

class ScriptScanActor : public ObjectBase, public IEventReceiver {
public:
    explicit ScriptScanActor(ComponentContext *context) : ObjectBase(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    // The same with the loader and maps given.
    NTSTATUS InitializeFileHandler(IBpfLoader *loader, IBpfMaps *maps);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The script path of one event ("" for none), without throwing.
    std::string FindScript(IEventBus *bus, IEvent *event);

private:
    NTSTATUS ThrowScanEvent(IEventBus *bus, IEvent *event, const std::string &path);

    MountNamespaceFileHandler m_Files;
};
