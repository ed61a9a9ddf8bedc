#define QV_TRACE_FACILITY 10

#include "detect/scripts/script_scan_actor.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/populate_event.h"
#include "core/throw_event.h"
#include "detect/enhancers/event_file.h"
#include "detect/scripts/script_fields.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

using Grammar = ScriptOptionGrammar;

constexpr SCRIPT_INTERPRETER kInterpreters[] = {
    {"bash", "-c", Grammar::Shell},   {"dash", "-c", Grammar::Shell}, {"tcsh", "-c", Grammar::Shell},
    {"csh", "-c", Grammar::Shell},    {"ksh", "-c", Grammar::Shell},  {"zsh", "-c", Grammar::Shell},
    {"ash", "-c", Grammar::Shell},    {"sh", "-c", Grammar::Shell},   {"node", "-e", Grammar::Plain},
    {"perl", "-e", Grammar::Plain},   {"php", "-r", Grammar::Plain},  {"python", "-c", Grammar::Python},
    {"ruby", "-e", Grammar::Plain},   {"pwsh", "-c", Grammar::Plain}, {"lua", "-e", Grammar::Plain},
    {"groovy", "-e", Grammar::Plain},
};

// What one option argument in front of the script means.
struct OptionMeaning {
    bool NoScriptFile = false; // inline code, a module or standard input
    bool EndsOptions = false;
    ULONG Values = 0; // following arguments that are its values
};

OptionMeaning ReadShellOption(std::string_view argument)
{
    OptionMeaning meaning;
    if (argument == "-") {
        meaning.EndsOptions = true; // the shells take a lone dash as "--"
        return meaning;
    }
    if (argument.starts_with("--")) {
        meaning.Values = argument == "--rcfile" || argument == "--init-file" ? 1 : 0;
        return meaning;
    }
    // -c: the first operand is the command text; -s: commands come from
    // standard input and the operands are positional parameters.
    const bool minus = argument[0] == '-';
    for (const char letter : argument.substr(1)) {
        if (minus && (letter == 'c' || letter == 's')) {
            meaning.NoScriptFile = true;
            return meaning;
        }
        if (letter == 'o' || letter == 'O') {
            ++meaning.Values;
        }
    }
    return meaning;
}

OptionMeaning ReadPythonOption(std::string_view argument)
{
    OptionMeaning meaning;
    if (argument == "-") {
        meaning.NoScriptFile = true; // the program comes from standard input
        return meaning;
    }
    if (argument.starts_with("--")) {
        meaning.Values = argument == "--check-hash-based-pycs" ? 1 : 0;
        return meaning;
    }
    // A letter that takes a value takes the rest of the cluster, or the
    // next argument when it is the last.
    for (size_t i = 1; i < argument.size(); ++i) {
        const char letter = argument[i];
        if (letter == 'c' || letter == 'm') {
            meaning.NoScriptFile = true;
            return meaning;
        }
        if (letter == 'W' || letter == 'X') {
            meaning.Values = i + 1 == argument.size() ? 1 : 0;
            return meaning;
        }
    }
    return meaning;
}

OptionMeaning ReadOption(const SCRIPT_INTERPRETER &interpreter, std::string_view argument)
{
    if (argument == "--") {
        OptionMeaning meaning;
        meaning.EndsOptions = true;
        return meaning;
    }
    switch (interpreter.Grammar) {
    case Grammar::Shell:
        return ReadShellOption(argument);
    case Grammar::Python:
        return ReadPythonOption(argument);
    case Grammar::Plain:
        break;
    }
    OptionMeaning meaning;
    meaning.NoScriptFile = argument == "-" || (argument.size() >= 2 && argument[1] == interpreter.Option[1]);
    return meaning;
}

bool IsOption(const SCRIPT_INTERPRETER &interpreter, std::string_view argument)
{
    if (argument.size() >= 1 && argument[0] == '-') {
        return true;
    }
    return interpreter.Grammar == Grammar::Shell && argument.size() >= 2 && argument[0] == '+';
}

bool ContainsNoCase(const char *text, size_t length, const char *name)
{
    const size_t n = strlen(name);
    if (n == 0) {
        return true;
    }
    // The first letter settles most places without a call.
    const int first = tolower(static_cast<unsigned char>(name[0]));
    for (size_t i = 0; i + n <= length; ++i) {
        if (tolower(static_cast<unsigned char>(text[i])) == first && strncasecmp(text + i, name, n) == 0) {
            return true;
        }
    }
    return false;
}

// UTF-16 text as UTF-8, or false.
bool ToUtf8(const UNICODE_STRING *text, std::string *out)
{
    out->clear();
    if (text == nullptr || text->Length == 0) {
        return true;
    }
    ULONG bytes = 0;
    if (!NT_SUCCESS(RtlUnicodeToUTF8N(nullptr, 0, &bytes, text->Buffer, text->Length))) {
        return false;
    }
    out->resize(bytes);
    return NT_SUCCESS(RtlUnicodeToUTF8N(out->data(), bytes, &bytes, text->Buffer, text->Length));
}

} // namespace

const SCRIPT_INTERPRETER *FindScriptInterpreter(const char *executable, size_t length)
{
    const char *base = executable;
    for (size_t i = 0; i < length; ++i) {
        if (executable[i] == '/') {
            base = executable + i + 1;
        }
    }
    const size_t baseLength = length - static_cast<size_t>(base - executable);
    for (const SCRIPT_INTERPRETER &row : kInterpreters) {
        if (ContainsNoCase(base, baseLength, row.Name)) {
            return &row;
        }
    }
    return nullptr;
}

std::vector<std::string_view> ListScriptCandidates(const SCRIPT_INTERPRETER &interpreter,
                                                   const std::vector<std::string_view> &argv)
{
    std::vector<std::string_view> candidates;
    bool endOfOptions = false;
    ULONG values = 0;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string_view argument = argv[i];
        if (values > 0) {
            --values; // an option's value, not a file to run
            continue;
        }
        if (endOfOptions || !IsOption(interpreter, argument)) {
            candidates.push_back(argument);
            continue;
        }
        const OptionMeaning meaning = ReadOption(interpreter, argument);
        if (meaning.NoScriptFile) {
            candidates.clear();
            break;
        }
        endOfOptions = meaning.EndsOptions;
        values = meaning.Values;
    }
    return candidates;
}

NTSTATUS ScriptScanActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS ScriptScanActor::Initialize()
{
    const NTSTATUS status = m_Files.Initialize(GetContext());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize file handler %!STATUS!", status);
    }
    return status;
}

NTSTATUS ScriptScanActor::InitializeFileHandler(IBpfLoader *loader, IBpfMaps *maps)
{
    return m_Files.Initialize(loader, maps);
}

std::string ScriptScanActor::FindScript(IEventBus *bus, IEvent *event)
{
    const auto *executable = static_cast<const SIZED_BUFFER *>(event->GetFieldData(SCRIPT_FIELD_EXECUTABLE));
    if (executable == nullptr || executable->Data == nullptr) {
        return {};
    }
    size_t length = strnlen(reinterpret_cast<const char *>(executable->Data), executable->Size);
    const SCRIPT_INTERPRETER *interpreter =
        FindScriptInterpreter(reinterpret_cast<const char *>(executable->Data), length);
    if (interpreter == nullptr) {
        return {};
    }
    EVENT_FILE_OWNER owner{};
    ULONG64 value = 0;
    const auto *arguments = static_cast<const SIZED_BUFFER *>(event->GetFieldData(SCRIPT_FIELD_COMMAND_ARGUMENTS));
    if (arguments == nullptr || !ReadScalarField(bus, event, SCRIPT_FIELD_FS_GID, &value)) {
        return {};
    }
    owner.Gid = static_cast<ULONG>(value);
    if (!ReadScalarField(bus, event, SCRIPT_FIELD_FS_UID, &value)) {
        return {};
    }
    owner.Uid = static_cast<ULONG>(value);
    if (!ReadScalarField(bus, event, SCRIPT_FIELD_PROCESS_ID, &value)) {
        return {};
    }
    owner.ProcessId = static_cast<ULONG>(value);
    if (!ReadScalarField(bus, event, SCRIPT_FIELD_MOUNT_NAMESPACE, &owner.NamespaceId)) {
        return {};
    }
    const auto *root = static_cast<const UNICODE_STRING *>(event->GetFieldData(SCRIPT_FIELD_ROOT_PATH));
    const auto *cwd = static_cast<const UNICODE_STRING *>(event->GetFieldData(SCRIPT_FIELD_WORKING_PATH));
    if (root == nullptr || cwd == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "missing field(s)!");
        return {};
    }

    if (const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldData(SCRIPT_FIELD_CONTENT_NAME))) {
        std::string path;
        if (!ToUtf8(name, &path)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert unicode ScriptContentName, status: %!STATUS!",
                     STATUS_UNSUCCESSFUL);
            return {};
        }
        if (path.size() > SCRIPT_PATH_MAX) {
            QV_TRACE(TRACE_LEVEL_ERROR, "UTF-8 ScriptContentName larger than buffer");
            return {};
        }
        if (path.empty() || path[0] != '/') {
            QV_TRACE(TRACE_LEVEL_ERROR, "UTF8 ScriptContentName is not an absolute path");
            return {};
        }
        return path;
    }

    std::string rootPath;
    std::string workingPath;
    const bool rootIsSlash = root->Length <= 2;
    if (!rootIsSlash && !ToUtf8(root, &rootPath)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert unicode rootpath %!STATUS!", STATUS_UNSUCCESSFUL);
        return {};
    }
    std::vector<std::string_view> argv;
    const auto *bytes = reinterpret_cast<const char *>(arguments->Data);
    for (size_t at = 0; bytes != nullptr && at < arguments->Size;) {
        const size_t end = strnlen(bytes + at, arguments->Size - at);
        argv.emplace_back(bytes + at, end);
        at += end + 1;
    }
    for (const std::string_view view : ListScriptCandidates(*interpreter, argv)) {
        const std::string argument(view);
        std::string candidate;
        if (argument.empty() || argument[0] != '/' || !rootIsSlash) {
            candidate = rootPath;
            if (argument.empty() || argument[0] != '/') {
                if (workingPath.empty() && !ToUtf8(cwd, &workingPath)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert unicode CurrentWorkingPath %!STATUS!",
                             STATUS_UNSUCCESSFUL);
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build absolute path for %s, status: %!STATUS!",
                             argument.c_str(), STATUS_UNSUCCESSFUL);
                    continue;
                }
                candidate += workingPath;
                candidate += '/';
            }
            candidate += argument;
        } else {
            candidate = argument;
        }
        if (candidate.size() + 1 > SCRIPT_PATH_MAX) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AbsolutePathName buffer too small");
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build absolute path for %s, status: %!STATUS!", argument.c_str(),
                     STATUS_BUFFER_TOO_SMALL);
            continue;
        }
        ULONG64 size = 0;
        const int fd = OpenEventFile(&m_Files, candidate.c_str(), owner, true, &size);
        if (fd < 0) {
            if (errno == ENOENT || errno == EINVAL) {
                continue;
            }
            return {};
        }
        unsigned char magic[4] = {0, 0, 0, 0};
        const ssize_t got = read(fd, magic, sizeof(magic));
        if (got < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file %!ERRNO!", errno);
            close(fd);
            continue;
        }
        if (got == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
            close(fd); // an interpreter named again, not the script
            continue;
        }
        char link[64];
        snprintf(link, sizeof(link), "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
        std::vector<char> real(SCRIPT_PATH_MAX + 1);
        const ssize_t n = readlink(link, real.data(), real.size());
        const int error = errno;
        close(fd);
        if (n < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to readlink %!ERRNO!", error);
            return {};
        }
        return std::string(real.data(),
                           static_cast<size_t>(n) > SCRIPT_PATH_MAX ? SCRIPT_PATH_MAX : static_cast<size_t>(n));
    }
    return {};
}

NTSTATUS ScriptScanActor::ThrowScanEvent(IEventBus *bus, IEvent *event, const std::string &path)
{
    std::u16string wide(path.size(), u'\0');
    ULONG bytes = 0;
    NTSTATUS status = RtlUTF8ToUnicodeNReplace(reinterpret_cast<PWSTR>(wide.data()),
                                               static_cast<ULONG>(wide.size() * 2), &bytes, path.data(),
                                               static_cast<ULONG>(path.size()), nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto textBytes = static_cast<USHORT>(bytes > QV_MAX_UNICODE_BYTES ? QV_MAX_UNICODE_BYTES : bytes);
    const UNICODE_STRING text{textBytes, textBytes, reinterpret_cast<PWSTR>(wide.data())};
    std::string narrow = path;
    narrow.push_back('\0');
    const SIZED_BUFFER raw{static_cast<ULONG>(narrow.size()), reinterpret_cast<PUCHAR>(narrow.data())};
    const ULONG kind = SCRIPT_SOURCE_SCANNED;

    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = populate->InitializeEvent(SCRIPT_SCAN_EVENT, bus);
    const struct {
        USHORT To;
        const void *Value;
    } fields[] = {
        {SCRIPT_FIELD_CONTEXT_PROCESS, event->GetFieldData(SCRIPT_FIELD_PROCESS_UPID)},
        {SCRIPT_FIELD_EXECUTABLE, &raw},
        {SCRIPT_FIELD_IMAGE_NAME, event->GetFieldData(SCRIPT_FIELD_IMAGE_NAME)},
        {SCRIPT_FIELD_COMMAND_LINE, event->GetFieldData(SCRIPT_FIELD_COMMAND_LINE)},
        {SCRIPT_FIELD_FILE_NAME, &text},
        {SCRIPT_FIELD_MOUNT_COUNTER, event->GetFieldData(SCRIPT_FIELD_MOUNT_COUNTER)},
        {SCRIPT_FIELD_MOUNT_NAMESPACE, event->GetFieldData(SCRIPT_FIELD_MOUNT_NAMESPACE)},
        {SCRIPT_FIELD_PROCESS_ID, event->GetFieldData(SCRIPT_FIELD_PROCESS_ID)},
        {SCRIPT_FIELD_FS_MAGIC, event->GetFieldData(SCRIPT_FIELD_FS_MAGIC)},
        {SCRIPT_FIELD_FS_UID, event->GetFieldData(SCRIPT_FIELD_FS_UID)},
        {SCRIPT_FIELD_FS_GID, event->GetFieldData(SCRIPT_FIELD_FS_GID)},
        {SCRIPT_FIELD_SOURCE_KIND, &kind},
    };
    for (const auto &field : fields) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (field.Value != nullptr) {
            status = populate->SetFieldData(field.To, field.Value);
        }
    }
    IEvent *out = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&out, COMPLETE_EVENT_REPORT);
    }
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fast populate script scan event: %!STATUS!", status);
        return status;
    }
    bus->ThrowEventNow(out);
    return STATUS_SUCCESS;
}

void ScriptScanActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    if (bus == nullptr || event == nullptr) {
        return;
    }
    const std::string path = FindScript(bus, event);
    if (!path.empty()) {
        (void)ThrowScanEvent(bus, event, path);
    }
}
