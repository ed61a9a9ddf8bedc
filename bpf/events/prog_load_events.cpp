// bpf() program loads: the instructions copied out of the loading process,
// their SHA-256, the helpers they call and the signals they can send.

#define QV_TRACE_FACILITY 2
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>

#include "bpf/events/container_ids.h"
#include "bpf/events/decoder_context.h"
#include "bpf/events/module_events.h"
#include "bpf/events/module_events_internal.h"
#include "bpf/events/procfs_readers.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/config/event_ids.h"
#include "core/event_throw.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kHelperTableSize = 256;
constexpr UCHAR kCallOpcode = 0x85;
constexpr ULONG kSendSignalHelper = 109;
constexpr double kContainerTimeThreshold = 100000001.49011612;

// A zeroed table of at least one byte.
PoolHolder<UCHAR> AllocateZeroed(size_t size)
{
    const size_t bytes = size != 0 ? size : 1;
    auto table = PoolHolder<UCHAR>::Allocate(bytes, QV_TAG_MODULE_EVENTS, 1);
    if (table) {
        memset(table.get(), 0, bytes);
    }
    return table;
}

struct OwnedText {
    UNICODE_STRING Text{};
    bool Present = false;
    ~OwnedText()
    {
        if (Text.Buffer != nullptr) {
            RtlFreeUnicodeString(&Text);
        }
    }
    const void *Value() const { return Present ? &Text : nullptr; }
};

// A license or name TLV: its text up to the first NUL. Not found leaves the
// field absent; any other read failure is returned.
NTSTATUS ReadTextTlv(USHORT type, const UCHAR **cursor, ULONG64 *remaining, OwnedText *out)
{
    const void *value = nullptr;
    ULONG64 length = 0;
    NTSTATUS status = ReadExpectedTlv(type, cursor, &length, &value, remaining);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status) || value == nullptr) {
        return status;
    }
    const auto *text = static_cast<const char *>(value);
    status = Utf8ToUnicodeStringOrHex(&out->Text, text, static_cast<ULONG>(strnlen(text, length)));
    if (!NT_SUCCESS(status)) {
        // Lengths only: the text comes from the loading process.
        QV_TRACE(TRACE_LEVEL_ERROR, "Converting ANSI string of %llu bytes: %!STATUS!",
                 static_cast<unsigned long long>(length), status);
        return status;
    }
    out->Present = true;
    return STATUS_SUCCESS;
}

bool HashInstructions(const UCHAR *bytes, ULONG64 size, UCHAR digest[32])
{
    IHashServices *services = QvHashServices();
    HashContext context{};
    NTSTATUS status =
        services != nullptr ? services->InitHashContext(&context, HASH_ALGORITHM_SHA256) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize SHA256 hasher: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Calculating Sha256 for prog insns: %!STATUS!", status);
        return false;
    }
    const SIZED_BUFFER input{static_cast<ULONG>(size), const_cast<PUCHAR>(bytes)};
    PSIZED_BUFFER blob = nullptr;
    status = services->UpdateHashContext(&context, &input);
    if (NT_SUCCESS(status)) {
        status = services->FinalizeHashContext(&context, &blob);
    }
    const PoolHolder<SIZED_BUFFER> ownedBlob(blob, QV_TAG_INLINE_SIZED);
    if (NT_SUCCESS(status) && (blob == nullptr || blob->Size != SHA256_DIGEST_SIZE)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        memcpy(digest, blob->Data, SHA256_DIGEST_SIZE);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate SHA256 hash: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Calculating Sha256 for prog insns: %!STATUS!", status);
    }
    return NT_SUCCESS(status);
}

} // namespace

bool IsValidSignalNumber(ULONG number)
{
    return number != 0 && number < static_cast<ULONG>(__libc_current_sigrtmax());
}

NTSTATUS FormatIndexList(const UCHAR *table, ULONG size, ULONG recorded, std::u16string *list)
{
    list->clear();
    if (recorded == 0) {
        return STATUS_SUCCESS;
    }
    if (recorded > size) {
        return STATUS_INTEGER_OVERFLOW;
    }
    for (ULONG index = 1; index < size; ++index) {
        if (table[index] == 0) {
            continue;
        }
        if (!list->empty()) {
            list->push_back(u',');
        }
        char number[12];
        const int length = snprintf(number, sizeof(number), "%u", index);
        if (length <= 0 || length > 11) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Number string truncated");
            break;
        }
        list->append(number, number + length);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ListHelpersAndSignals(const UCHAR *insns, ULONG count, std::u16string *helpers, std::u16string *signals)
{
    helpers->clear();
    signals->clear();
    const int maxSignal = __libc_current_sigrtmax();
    const ULONG signalTableSize = maxSignal > 0 ? static_cast<ULONG>(maxSignal) : 0;
    const auto helperTable = AllocateZeroed(kHelperTableSize);
    const auto signalTable = AllocateZeroed(signalTableSize);
    if (!helperTable || !signalTable) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to acquire memory: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Distinct ids are counted, so a long program keeps its lists; ids past
    // the table are noted once per program, not once per call.
    ULONG helperCount = 0;
    ULONG signalCount = 0;
    bool outOfRangeLogged = false;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *insn = insns + static_cast<size_t>(i) * 8;
        USHORT low = 0;
        memcpy(&low, insn, 2);
        if ((low & 0xF0FF) != kCallOpcode) {
            continue;
        }
        ULONG helper = 0;
        memcpy(&helper, insn + 4, 4);
        if (helper >= kHelperTableSize) {
            if (!outOfRangeLogged) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Found function index out of range (%u)", helper);
                outOfRangeLogged = true;
            }
            continue;
        }
        if (helperTable.get()[helper] == 0) {
            helperTable.get()[helper] = 1;
            ++helperCount;
        }
        if (helper == kSendSignalHelper && i > 0) {
            ULONG number = 0;
            memcpy(&number, insn - 8 + 4, 4);
            if (!IsValidSignalNumber(number)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Invalid signal number (%u), ignoring", number);
            } else if (signalTable.get()[number] == 0) {
                signalTable.get()[number] = 1;
                ++signalCount;
            }
        }
    }
    NTSTATUS status = FormatIndexList(helperTable.get(), kHelperTableSize, helperCount, helpers);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't convert function id List to unicode");
        return status;
    }
    status = FormatIndexList(signalTable.get(), signalTableSize, signalCount, signals);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't convert signal id list to unicode");
        helpers->clear();
    }
    return status;
}

NTSTATUS ReadProgramImage(void *buffer, ULONG64 bytes, ULONG64 remote, ULONG64 firstInsn, LONG pid, ULONG64 upid,
                          IBpfMaps *maps)
{
    iovec local{buffer, bytes};
    iovec far{reinterpret_cast<void *>(remote), bytes};
    const ssize_t got = process_vm_readv(pid, &local, 1, &far, 1, 0);
    if (got < 0) {
        const int error = errno;
        if (error == ENOMEM) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Unable to allocate memory to copy bpf_prog_load image");
        } else if (error != ESRCH) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read bpf_prog_load image from process (%!ERRNO!)", error);
        }
        return STATUS_UNSUCCESSFUL;
    }
    if (static_cast<ULONG64>(got) != bytes || bytes < 8 || memcmp(buffer, &firstInsn, 8) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    bool same = false;
    if (!NT_SUCCESS(IsUpidOfPid(pid, upid, maps, &same)) || !same) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HandleProgLoadMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    constexpr ULONG64 fixedSize = sizeof(sarnel_msg_prog_load_t) - sizeof(sarnel_msg_header_t);
    if (payloadSize < fixedSize) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_prog_load_t message{};
    memcpy(reinterpret_cast<UCHAR *>(&message) + sizeof(message.header), payload, fixedSize);
    const UCHAR *cursor = static_cast<const UCHAR *>(payload) + fixedSize;
    ULONG64 remaining = message.tlv_size < payloadSize - fixedSize ? message.tlv_size : payloadSize - fixedSize;

    OwnedText license;
    OwnedText name;
    NTSTATUS status = ReadTextTlv(TLV_PROG_LOAD_LICENSE, &cursor, &remaining, &license);
    if (NT_SUCCESS(status)) {
        status = ReadTextTlv(TLV_PROG_LOAD_NAME, &cursor, &remaining, &name);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UCHAR digest[SHA256_DIGEST_SIZE];
    bool haveDigest = false;
    std::u16string helpers;
    std::u16string signals;
    const ULONG count = message.insns.insn_cnt;
    if (count > BPF_PROG_MAX_INSNS) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Program of %u instructions is over the kernel's limit: not copied", count);
    } else if (count != 0) {
        const ULONG64 bytes = static_cast<ULONG64>(count) * 8;
        const auto image = PoolHolder<UCHAR>::Allocate(bytes, QV_TAG_MODULE_EVENTS, 1);
        if (!image) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %u for instructions fds", static_cast<unsigned>(bytes));
        } else {
            if (NT_SUCCESS(ReadProgramImage(image.get(), bytes, message.insns.insns, message.insns.first_insn,
                                            static_cast<LONG>(message.pid), message.upid,
                                            sensor != nullptr ? sensor->Maps() : nullptr))) {
                haveDigest = HashInstructions(image.get(), bytes, digest);
                status = ListHelpersAndSignals(image.get(), count, &helpers, &signals);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed while parsing program for functions/signals: %!STATUS!",
                             status);
                }
            }
        }
    }

    UCHAR containerId[CONTAINER_ID_BYTES];
    bool haveContainer = false;
    const void *value = nullptr;
    ULONG64 length = 0;
    if (NT_SUCCESS(ReadExpectedTlv(TLV_CONTAINER_ID, &cursor, &length, &value, &remaining)) && value != nullptr &&
        length != 0) {
        status = ConvertContainerIdToBytes(static_cast<const char *>(value), static_cast<ULONG>(length - 1),
                                           containerId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert container ID: %!STATUS!", status);
            return status;
        }
        haveContainer = true;
    }

    const ULONG64 time = UnixNsToFileTime(message.timestamp);
    const ULONG64 zero = 0;
    const UCHAR inContainer = static_cast<double>(message.container_timestamp) > kContainerTimeThreshold ? 1 : 0;
    const SIZED_BUFFER containerBuffer{CONTAINER_ID_BYTES, containerId};
    const SIZED_BUFFER digestBuffer{SHA256_DIGEST_SIZE, digest};
    UNICODE_STRING helperText{static_cast<USHORT>(helpers.size() * 2), static_cast<USHORT>(helpers.size() * 2),
                              helpers.data()};
    UNICODE_STRING signalText{static_cast<USHORT>(signals.size() * 2), static_cast<USHORT>(signals.size() * 2),
                              signals.data()};
    const USHORT command = message.bpf_cmd;
    const LONG ret = message.ret;
    const DecoderField fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},
        {FIELD_CONTEXT_PROCESS_ID, &message.upid},
        {FIELD_CONTEXT_RESERVED, &zero},
        {FIELD_CONTAINER_ID, haveContainer ? &containerBuffer : nullptr},
        {FIELD_BPF_COMMAND, &command},
        {FIELD_SYSCALL_RESULT, &ret},
        {FIELD_BPF_PROGRAM_TYPE, &message.prog_type},
        {FIELD_BPF_ATTACH_BTF_ID, &message.attach_btf_id},
        {FIELD_BPF_PROGRAM_LICENSE, license.Value()},
        {FIELD_BPF_PROGRAM_NAME, name.Value()},
        {FIELD_SHA256_DIGEST, haveDigest ? &digestBuffer : nullptr},
        {FIELD_BPF_HELPER_LIST, helpers.empty() ? nullptr : &helperText},
        {FIELD_BPF_SIGNAL_LIST, signals.empty() ? nullptr : &signalText},
        {FIELD_BPF_CONTAINER_TIME_FLAG, &inContainer},
    };
    status = ThrowModuleFamilyEvent(sensor, THROW_EVENT_NOW, EVENT_BPF_COMMAND_ISSUED, fields,
                                    sizeof(fields) / sizeof(fields[0]));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw BPFCommandIssued(prog_load) event: %!STATUS!", status);
    }
    return status;
}
