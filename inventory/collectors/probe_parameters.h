#pragma once
// A probe's parameters by id, and the readers the command probes use on
// them: texts as UTF-8 with their checks, the generic command's options,
// program, arguments, environment, working directory and use-case name.

#include <map>
#include <variant>

#include "inventory/collectors/cmdline_executor.h"
#include "inventory/interpreter/variable.h"

namespace VCI {

// Text, integer, variable, automaton blob.
using ProbeParameter = std::variant<VciWString, LONG64, Variable, ByteVector>;
using ProbeParameterMap =
    std::map<USHORT, ProbeParameter, std::less<USHORT>, PoolTagAllocator<std::pair<const USHORT, ProbeParameter>>>;

inline ProbeParameterMap MakeProbeParameterMap()
{
    return ProbeParameterMap(PoolTagAllocator<std::pair<const USHORT, ProbeParameter>>(QV_TAG_VCI_MAP));
}

inline VciString MakeVciString(std::string_view text = {})
{
    return VciString(text.data(), text.size(), PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
}
VciWString WidenAscii(std::string_view text);
// UTF-8 to UTF-16; none when not convertible.
std::optional<VciWString> WidenUtf8(std::string_view text);

const VciWString *FindStringParameter(const ProbeParameterMap &parameters, USHORT id);
const LONG64 *FindIntegerParameter(const ProbeParameterMap &parameters, USHORT id);
const Variable *FindVariableParameter(const ProbeParameterMap &parameters, USHORT id);
const ByteVector *FindBlobParameter(const ProbeParameterMap &parameters, USHORT id);

// A text parameter as UTF-8: exception 39 when absent or not a text, 36
// when it cannot be converted.
VciString RequireUtf8Parameter(const ProbeParameterMap &parameters, USHORT id);
// The single text cell of a variable parameter as UTF-8: 39 when absent or
// not a variable (or the cell holds no text), 37 without exactly one cell, 9
// for another type, 36 when not convertible.
VciString RequireSingleTextCell(const ProbeParameterMap &parameters, USHORT id);

// Exception 37 for a text holding a forbidden character, starting with a
// forbidden first character, empty, or holding a NUL or newline (it goes
// to a command line).
const VciString &CheckArgumentCharacters(const VciString &text, std::string_view forbidden,
                                         std::string_view forbiddenFirst);

UCHAR GetCommandOptionFlag(const ProbeParameterMap &parameters, USHORT id);
CmdlineOptions GetCommandOptions(const ProbeParameterMap &parameters);
VciString ResolveCommandPath(const ProbeParameterMap &parameters);
VciVector<VciString> GetCommandArguments(const ProbeParameterMap &parameters);
VciVector<VciString> GetCommandEnvironment(const ProbeParameterMap &parameters);
VciString GetCommandWorkingDirectory(const ProbeParameterMap &parameters);
// The key is the program's file name and "-" + each argument; the name is
// "VCI-" + the key's first 18 bytes + "-" + the key's SHA-1 (63 at most).
VciString BuildCommandUseCase(const ProbeParameterMap &parameters);
// Lowercase hexadecimal, two digits a byte.
VciString FormatDigestHex(const UCHAR *digest, size_t size);

} // namespace VCI
