#define QV_TRACE_FACILITY 10

#include "detect/enhancers/string_substitution_enhancer.h"

#include <cstring>

#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/dfa_entry.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

constexpr UCHAR kMaxCaptureSlots = 9;
constexpr ULONG kMaxReplacements = 255;
// The working text: the longest a string field stores with its terminator.
constexpr ULONG kWorkingBytes = QV_MAX_UNICODE_BYTES - sizeof(WCHAR);

// One working string per thread, reused by every event the thread carries.
thread_local WCHAR t_Working[kWorkingBytes / sizeof(WCHAR) + 1];

SUBSTITUTION_ENTRY EntryAt(const UCHAR *entries, ULONG index)
{
    SUBSTITUTION_ENTRY entry;
    memcpy(&entry, entries + size_t{index} * sizeof(entry), sizeof(entry));
    return entry;
}

NTSTATUS SubstituteCapture(UNICODE_STRING *text, ULONG start, ULONG end, const ENHANCER_WIDE_STRING &replacement)
{
    const ULONG64 length = ULONG64{start} * 2 + replacement.Length + (text->Length - ULONG64{end} * 2);
    if (length > text->MaximumLength) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Replacement string is longer than MaximumLength");
        return STATUS_UNSUCCESSFUL;
    }
    WCHAR *buffer = text->Buffer;
    memmove(buffer + start + replacement.Length / 2, buffer + end, text->Length - size_t{end} * 2);
    if (replacement.Length != 0) {
        memcpy(buffer + start, replacement.Text, replacement.Length);
    }
    text->Length = static_cast<USHORT>(length);
    if (text->Length < text->MaximumLength) {
        buffer[text->Length / 2] = 0;
    }
    return STATUS_SUCCESS;
}

} // namespace

StringSubstitutionEnhancer::~StringSubstitutionEnhancer()
{
    m_Subscription.Unregister();
    m_Caches.Reset(); // before the file their automata are in
    FreeChannelCopy(m_File);
    if (m_LockReady) {
        m_Lock.Destroy();
    }
}

NTSTATUS StringSubstitutionEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IChannelNotificationSink) {
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    }
    return EventEnhancer::QueryInterface(interfaceId, object);
}

NTSTATUS StringSubstitutionEnhancer::Initialize()
{
    const NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize lock. %!STATUS!", status);
        return status;
    }
    m_LockReady = true;
    return STATUS_SUCCESS;
}

NTSTATUS StringSubstitutionEnhancer::ConfigureRecord(const void *config, SIZE_T size, IEventBus *bus)
{
    m_Configured = false;
    if (!m_LockReady) {
        const NTSTATUS status = Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (config == nullptr || size < sizeof(STRING_SUBSTITUTION_CONFIG)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Template enhancer ConfigSize too small: %Iu < %u", static_cast<size_t>(size),
                 static_cast<unsigned>(sizeof(STRING_SUBSTITUTION_CONFIG)));
        return STATUS_BAD_CONFIGURATION;
    }
    STRING_SUBSTITUTION_CONFIG record;
    memcpy(&record, config, sizeof(record));
    if (record.Version != STRING_SUBSTITUTION_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StringSubstitution enhancer config version mismatch: %u != %u", record.Version,
                 STRING_SUBSTITUTION_CONFIG_VERSION);
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT fields[2] = {record.InputFieldId, record.OutputFieldId};
    bool large[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        if (fields[i] == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Config field id %u is set to invalid.", i);
            return STATUS_UNKNOWN_FIELD;
        }
        USHORT type;
        if (!EnhancerFieldType(bus, fields[i], &type)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bus has no field data for FieldId: %u", fields[i]);
            return STATUS_UNKNOWN_FIELD;
        }
        if ((type & ENHANCER_FIELD_STRING_BIT) == 0 && type != FIELD_TYPE_LARGE_STRING) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type (%u) for FieldId: %u", type, fields[i]);
            return STATUS_BAD_FIELD_TYPE;
        }
        large[i] = type == FIELD_TYPE_LARGE_STRING;
    }
    m_Config = record;
    m_InputLarge = large[0];
    m_OutputLarge = large[1];
    m_Configured = true;
    return STATUS_SUCCESS;
}

NTSTATUS StringSubstitutionEnhancer::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *,
                                                             IEventBus *bus)
{
    NTSTATUS status = ConfigureRecord(config, size, bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Subscription.Register(GetContext(), m_Config.ChannelId, this);
    if (!NT_SUCCESS(status)) {
        m_Configured = false;
    }
    return status;
}

NTSTATUS StringSubstitutionEnhancer::OnChannelFile(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr || size < GENERIC_CHANNEL_FILE_HEADER_SIZE || size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file too small %llu", static_cast<unsigned long long>(size));
        ReportChannelRefusal(CLID_StringSubstitutionEnhancer, 759, channel, ~0ull, CHANNEL_REFUSED_SIZE);
        return STATUS_CHANNEL_FILE_SIZE;
    }
    if (!m_Configured || channel != m_Config.ChannelId) {
        return STATUS_CHANNEL_NOT_CONFIGURED;
    }
    const ULONG64 version = ChannelContentVersion(content, size);
    UCHAR *copy = CopyChannelFile(content, size);
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG magic;
    USHORT format;
    USHORT type;
    memcpy(&magic, copy, sizeof(magic));
    memcpy(&format, copy + 4, sizeof(format));
    memcpy(&type, copy + 10, sizeof(type));
    if (magic != GENERIC_CHANNEL_FILE_MAGIC || format != GENERIC_CHANNEL_FILE_FORMAT ||
        type != DfaChannelSubstitutionList) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel file header info (0x%lx, 0x%x, 0x%x)",
                 static_cast<unsigned long>(magic), format, type);
        FreeChannelCopy(copy);
        return STATUS_CHANNEL_FILE_INVALID;
    }
    NTSTATUS status = FixupAndValidateSubstitutionDfaList(size, copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fixup and validation of DFA blob failed.");
        ReportChannelRefusal(CLID_StringSubstitutionEnhancer, 841, channel, version, CHANNEL_REFUSED_VALIDATION);
        FreeChannelCopy(copy);
        return status;
    }
    const UCHAR *list;
    memcpy(&list, copy + GENERIC_CHANNEL_FILE_DATA_OFFSET, sizeof(list));
    ULONG count;
    memcpy(&count, list, sizeof(count));
    const UCHAR *entries = list + 4;
    for (ULONG i = 0; i < count; ++i) {
        const SUBSTITUTION_ENTRY entry = EntryAt(entries, i);
        ULONG location = 0;
        ULONG reason = 0;
        if (entry.ReplacementCount > kMaxReplacements) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ReplacementCount %u exceeds uchar max", entry.ReplacementCount);
            location = 869;
            reason = 3;
        } else if (entry.ReplacementCount != 0 &&
                   !ChannelRangeInside(copy, size, entry.Replacements,
                                       ULONG64{entry.ReplacementCount} * sizeof(ENHANCER_WIDE_STRING))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Replacement range error");
            location = 889;
            reason = 4;
        } else {
            for (ULONG j = 0; j < entry.ReplacementCount && reason == 0; ++j) {
                ENHANCER_WIDE_STRING text;
                memcpy(&text, reinterpret_cast<const UCHAR *>(entry.Replacements) + size_t{j} * sizeof(text),
                       sizeof(text));
                if ((text.Length % 2) != 0 ||
                    (text.Length != 0 && !ChannelRangeInside(copy, size, text.Text, text.Length))) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "WIDE_STRING range error");
                    location = 908;
                    reason = 5;
                }
            }
        }
        if (reason != 0) {
            ReportChannelRefusal(CLID_StringSubstitutionEnhancer, location, channel, version, reason);
            FreeChannelCopy(copy);
            return STATUS_CHANNEL_FILE_INVALID;
        }
    }
    // The entries' caches, built outside the lock (none when the pool has
    // no room for the list: the entries run uncached).
    DfaRunCacheList caches;
    if (caches.Allocate(count)) {
        for (ULONG i = 0; i < count; ++i) {
            const SUBSTITUTION_ENTRY entry = EntryAt(entries, i);
            if (entry.Automaton != nullptr) {
                caches.Set(i,
                           DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(entry.Automaton), entry.AutomatonSize));
            }
        }
    }
    m_Lock.AcquireExclusive();
    UCHAR *previous = m_File;
    m_File = copy;
    m_EntryCount = count;
    m_Entries = entries;
    m_Caches.swap(caches);
    m_Lock.ReleaseExclusive();
    caches.Reset(); // the old entries' caches, before their file
    FreeChannelCopy(previous);
    return STATUS_SUCCESS;
}

ULONG StringSubstitutionEnhancer::CachedEntriesForTest()
{
    if (!m_LockReady) {
        return 0;
    }
    m_Lock.AcquireShared();
    ULONG cached = 0;
    for (ULONG i = 0; i < m_EntryCount; ++i) {
        cached += m_Caches.At(i) != nullptr ? 1 : 0;
    }
    m_Lock.ReleaseShared();
    return cached;
}

NTSTATUS StringSubstitutionEnhancer::SubstituteCaptures(UNICODE_STRING *text, const DfaCapture *captures, ULONG slots,
                                                        const ENHANCER_WIDE_STRING *replacements)
{
    // Last to first, so that the earlier offsets stay valid.
    for (ULONG j = slots; j-- > 0;) {
        const DfaCapture &capture = captures[j];
        if (capture.StartOffset == DfaCaptureNotSet && capture.EndOffset == DfaCaptureNotSet) {
            continue;
        }
        if (capture.StartOffset == DfaCaptureNotSet || capture.EndOffset == DfaCaptureNotSet ||
            ULONG64{capture.EndOffset} * 2 > text->Length || capture.EndOffset < capture.StartOffset) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Capture is out of bounds. Start,End: %d,%d.",
                     static_cast<int>(capture.StartOffset), static_cast<int>(capture.EndOffset));
            return STATUS_UNSUCCESSFUL;
        }
        ENHANCER_WIDE_STRING replacement;
        memcpy(&replacement, reinterpret_cast<const UCHAR *>(replacements) + size_t{j} * sizeof(replacement),
               sizeof(replacement));
        const NTSTATUS status = SubstituteCapture(text, capture.StartOffset, capture.EndOffset, replacement);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SubstituteCapture failed for capture %d: %!STATUS!", static_cast<int>(j),
                     status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void StringSubstitutionEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Configured || event == nullptr) {
        return;
    }
    if (event->GetFieldData(m_Config.OutputFieldId) != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot enhance event type %x: destination field already populated",
                 event->GetEventId() & 0xFFFF);
        return;
    }
    // The input's text; a large string is taken as far as the working
    // string holds it.
    const WCHAR *inputText = nullptr;
    ULONG inputBytes = 0;
    if (const void *value = event->GetFieldData(m_Config.InputFieldId)) {
        if (m_InputLarge) {
            SIZED_WIDE_BUFFER large;
            memcpy(&large, value, sizeof(large));
            inputText = large.Buffer;
            inputBytes = large.Length & ~1u;
        } else {
            const auto *string = static_cast<const UNICODE_STRING *>(value);
            inputText = string->Buffer;
            inputBytes = string->Length & ~1u;
        }
    }
    NTSTATUS status;
    IEnhanceEvent *enhance = EnhancerQueryEnhance(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by evt %x: %!STATUS!", event->GetEventId() & 0xFFFF,
                 status);
        return;
    }
    UNICODE_STRING working{0, static_cast<USHORT>(kWorkingBytes), t_Working};
    if (inputText != nullptr && inputBytes != 0) {
        working.Length = static_cast<USHORT>(inputBytes > kWorkingBytes ? kWorkingBytes : inputBytes);
        memcpy(t_Working, inputText, working.Length);
    }
    t_Working[working.Length / 2] = 0;

    status = STATUS_SUCCESS;
    m_Lock.AcquireShared();
    for (ULONG i = 0; i < m_EntryCount && NT_SUCCESS(status); ++i) {
        const SUBSTITUTION_ENTRY entry = EntryAt(m_Entries, i);
        if (entry.Automaton == nullptr) {
            continue;
        }
        DfaCapture captures[kMaxCaptureSlots];
        for (DfaCapture &capture : captures) {
            capture = {0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
        }
        const UCHAR slots =
            static_cast<UCHAR>(entry.ReplacementCount < kMaxCaptureSlots ? entry.ReplacementCount : kMaxCaptureSlots);
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        result.CaptureSlotCount = slots;
        result.Captures = slots != 0 ? captures : nullptr;
        const void *strings[1] = {&working};
        const DfaInputStrings input{DfaInputUnicodeString, DfaInputValid, 1, strings};
        const DfaRunCache *cache = m_Caches.At(i);
        status = cache != nullptr ? DfaFindMatchCached(&input, cache, &result)
                                  : DfaFindMatch(&input, reinterpret_cast<const DfaHeader *>(entry.Automaton), &result);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatch failed: %!STATUS!", status);
            break;
        }
        if ((result.Flags & DfaResultMatched) == 0) {
            continue;
        }
        status = SubstituteCaptures(&working, captures, slots, entry.Replacements);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SubstituteCaptures failed for substitution %i: %!STATUS!", static_cast<int>(i),
                     status);
        }
    }
    m_Lock.ReleaseShared();

    if (!NT_SUCCESS(status)) {
        working.Length = 0;
    }
    // The event copies the text into its own storage.
    if (m_OutputLarge) {
        const SIZED_WIDE_BUFFER value{working.Length, working.Length != 0 ? t_Working : nullptr};
        status = enhance->EnhanceFieldData(EnhancerBus(dispatchInfo), m_Config.OutputFieldId, &value, 0);
    } else {
        const UNICODE_STRING value{working.Length, working.Length, working.Length != 0 ? t_Working : nullptr};
        status = enhance->EnhanceFieldData(EnhancerBus(dispatchInfo), m_Config.OutputFieldId, &value, 0);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enhance FieldId %u to captured string: %wZ.", m_Config.OutputFieldId,
                 &working);
    }
    enhance->Release();
}
