#define QV_TRACE_FACILITY 3
#include "inventory/collectors/probe_parameters.h"

#include <unistd.h>

#include "inventory/interpreter/host/file_text.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr size_t kMaxArguments = 32;
constexpr size_t kMaxEnvironment = 16;
constexpr size_t kMaxEntryBytes = 2048;
constexpr size_t kMaxDirectoryBytes = 4096;
constexpr const char *kSearchDirectories[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

template <class T>
const T *Find(const ProbeParameterMap &parameters, USHORT id)
{
    auto found = parameters.find(id);
    return found == parameters.end() ? nullptr : std::get_if<T>(&found->second);
}

std::optional<VciString> ToUtf8(const VciWString &text)
{
    OptVciString converted = WStringToOptionalUtf8(text.size(), text.data());
    if (!converted) {
        return std::nullopt;
    }
    return VciString(converted->data(), converted->size(), PoolTagAllocator<char>(QV_TAG_VCI_NARROW));
}

// A variable of texts as UTF-8 entries, with its count and size limits.
VciVector<VciString> TextList(const ProbeParameterMap &parameters, USHORT id, size_t maxCount, bool keepEmpty)
{
    VciVector<VciString> list{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
    const Variable *variable = Find<Variable>(parameters, id);
    if (variable == nullptr) {
        return list;
    }
    if (variable->GetCount() > maxCount) {
        ThrowVciException(37);
    }
    for (size_t i = 0; i < variable->GetCount(); ++i) {
        const VciWString *text = variable->GetString(i);
        if (text == nullptr) {
            continue;
        }
        std::optional<VciString> converted = ToUtf8(*text);
        if (!converted) {
            continue;
        }
        if (converted->size() > kMaxEntryBytes || converted->find('\0') != VciString::npos) {
            ThrowVciException(37);
        }
        if (converted->empty() && !keepEmpty) {
            continue;
        }
        list.push_back(std::move(*converted));
    }
    return list;
}

} // namespace

VciWString WidenAscii(std::string_view text)
{
    VciWString wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

std::optional<VciWString> WidenUtf8(std::string_view text) { return Utf8ToOptionalWString(text.size(), text.data()); }

const VciWString *FindStringParameter(const ProbeParameterMap &p, USHORT id) { return Find<VciWString>(p, id); }
const LONG64 *FindIntegerParameter(const ProbeParameterMap &p, USHORT id) { return Find<LONG64>(p, id); }
const Variable *FindVariableParameter(const ProbeParameterMap &p, USHORT id) { return Find<Variable>(p, id); }
const ByteVector *FindBlobParameter(const ProbeParameterMap &p, USHORT id) { return Find<ByteVector>(p, id); }

VciString RequireUtf8Parameter(const ProbeParameterMap &parameters, USHORT id)
{
    const VciWString *text = Find<VciWString>(parameters, id);
    if (text == nullptr) {
        ThrowVciException(39);
    }
    std::optional<VciString> converted = ToUtf8(*text);
    if (!converted) {
        ThrowVciException(36);
    }
    return std::move(*converted);
}

VciString RequireSingleTextCell(const ProbeParameterMap &parameters, USHORT id)
{
    const Variable *variable = Find<Variable>(parameters, id);
    if (variable == nullptr) {
        ThrowVciException(39);
    }
    if (variable->GetCount() != 1) {
        ThrowVciException(37);
    }
    const VciWString *text = variable->GetString(0);
    if (text == nullptr) {
        ThrowVciException(39);
    }
    std::optional<VciString> converted = ToUtf8(*text);
    if (!converted) {
        ThrowVciException(36);
    }
    return std::move(*converted);
}

const VciString &CheckArgumentCharacters(const VciString &text, std::string_view forbidden,
                                         std::string_view forbiddenFirst)
{
    const std::string_view view(text.data(), text.size());
    if (view.find_first_of(forbidden) != std::string_view::npos ||
        view.find_first_of(std::string_view("\0\n", 2)) != std::string_view::npos) {
        ThrowVciException(37);
    }
    if (!view.empty() && forbiddenFirst.find(view[0]) != std::string_view::npos) {
        ThrowVciException(37);
    }
    if (view.empty()) {
        ThrowVciException(37);
    }
    return text;
}

UCHAR GetCommandOptionFlag(const ProbeParameterMap &parameters, USHORT id)
{
    const LONG64 *value = Find<LONG64>(parameters, id);
    if (value == nullptr) {
        return 1;
    }
    if (*value != 0) {
        ThrowVciException(37);
    }
    return 0;
}

CmdlineOptions GetCommandOptions(const ProbeParameterMap &parameters)
{
    CmdlineOptions options;
    options.RandomCredentials = GetCommandOptionFlag(parameters, 3);
    options.NewUserNamespace = GetCommandOptionFlag(parameters, 4);
    options.NewPidNamespace = GetCommandOptionFlag(parameters, 5);
    options.NewNetworkNamespace = GetCommandOptionFlag(parameters, 6);
    options.NewIpcNamespace = GetCommandOptionFlag(parameters, 7);
    options.RefuseSetuid = GetCommandOptionFlag(parameters, 8);
    options.KeepNoCapabilities = GetCommandOptionFlag(parameters, 9);
    return options;
}

VciString ResolveCommandPath(const ProbeParameterMap &parameters)
{
    const VciWString *program = Find<VciWString>(parameters, 0);
    if (program == nullptr || program->empty()) {
        ThrowVciException(39);
    }
    std::optional<VciString> name = ToUtf8(*program);
    if (!name) {
        ThrowVciException(36);
    }
    if ((*name)[0] == '/') {
        return std::move(*name);
    }
    for (const char *directory : kSearchDirectories) {
        VciString candidate = MakeVciString(directory);
        candidate.append("/").append(*name);
        if (access(candidate.c_str(), F_OK) == 0) {
            return candidate;
        }
    }
    VciString fallback = MakeVciString("/usr/bin/");
    fallback.append(*name);
    return fallback;
}

VciVector<VciString> GetCommandArguments(const ProbeParameterMap &parameters)
{
    return TextList(parameters, 1, kMaxArguments, true);
}

VciVector<VciString> GetCommandEnvironment(const ProbeParameterMap &parameters)
{
    return TextList(parameters, 10, kMaxEnvironment, false);
}

VciString GetCommandWorkingDirectory(const ProbeParameterMap &parameters)
{
    const VciWString *text = Find<VciWString>(parameters, 11);
    if (text == nullptr) {
        return MakeVciString();
    }
    std::optional<VciString> converted = ToUtf8(*text);
    if (!converted) {
        return MakeVciString();
    }
    if (converted->size() > kMaxDirectoryBytes || converted->find('\0') != VciString::npos) {
        ThrowVciException(37);
    }
    return std::move(*converted);
}

VciString FormatDigestHex(const UCHAR *digest, size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    VciString text = MakeVciString();
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0xF]);
    }
    return text;
}

VciString BuildCommandUseCase(const ProbeParameterMap &parameters)
{
    const VciString path = ResolveCommandPath(parameters);
    const size_t slash = path.find_last_of('/');
    const VciString name = slash == VciString::npos ? path : path.substr(slash + 1);
    VciString hashed = name;
    for (const VciString &argument : GetCommandArguments(parameters)) {
        hashed.append("-").append(argument);
    }
    // The readable part is the start of the whole command line, so that
    // one program's use cases tell their arguments apart at a glance.
    VciString useCase = MakeVciString("VCI-");
    useCase.append(hashed.substr(0, 18)).append("-");
    HashContext context{};
    UCHAR digest[SHA1_DIGEST_SIZE] = {};
    const SIZED_BUFFER input{static_cast<ULONG>(hashed.size()),
                             reinterpret_cast<PUCHAR>(const_cast<char *>(hashed.data()))};
    if (NT_SUCCESS(QvInitHashContext(&context, HASH_ALGORITHM_SHA1)) &&
        NT_SUCCESS(QvUpdateHashContext(&context, &input)) &&
        NT_SUCCESS(QvFinalizeHashContextInto(&context, digest, sizeof(digest)))) {
        useCase.append(FormatDigestHex(digest, sizeof(digest)));
    }
    return useCase;
}

} // namespace VCI
