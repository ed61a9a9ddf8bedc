#define QV_TRACE_FACILITY 3
#include "inventory/actors/ruleset_actor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cloud/lfo/manifest.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "inventory/actors/owner_support.h"
#include "inventory/actors/scan_run.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/files/numbered_files.h"
#include "runtime/text/string_ops.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace VCI {
namespace {

constexpr ULONG kFacility = CLID_GlintwardVCIActor;
constexpr ULONG64 kOwnTags[] = {VCI_TAG_DIRECT_FILE, VCI_TAG_ENABLE, VCI_TAG_ENABLE_ALTERNATE, VCI_TAG_DISABLE,
                                VCI_TAG_DISABLE_ALTERNATE};
// "GlintwardVCI-*.bin" in any case: names are upper-cased before their
// number is read, so the match must not depend on case either.
constexpr char16_t kPattern[] = u"[Gg][Ll][Ii][Nn][Tt][Ww][Aa][Rr][Dd][Vv][Cc][Ii]-*.[Bb][Ii][Nn]";
constexpr char16_t kFormat[] = u"GLINTWARDVCI-%08u.BIN";
constexpr char16_t kPrefix[] = u"GlintwardVCI-";

void Report(ULONG location, ULONG64 kind, NTSTATUS status)
{
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager); errors != nullptr) {
        errors->ReportError(kFacility, STATUS_VCI_INVENTORY_REPORT, 0, location, kind, static_cast<ULONG>(status), 0,
                            nullptr);
    }
}

std::u16string Owned(PCUNICODE_STRING text)
{
    if (text == nullptr || text->Buffer == nullptr) {
        return {};
    }
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

NTSTATUS ParseVersion(const std::u16string &name, ULONG *version)
{
    const UNICODE_STRING view = ViewOf(name);
    const UNICODE_STRING pattern = RTL_CONSTANT_STRING(kPattern);
    const UNICODE_STRING format = RTL_CONSTANT_STRING(kFormat);
    return ParseRulesetFileName(&view, &pattern, &format, version);
}

// Reads the whole of an open file into data.
NTSTATUS ReadOpenFile(int fd, const std::string &path, ULONG version, RulesetData &data)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const NTSTATUS status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvGetFileSize failed %!STATUS! for %s", status, path.c_str());
        return status;
    }
    const auto size = static_cast<ULONG64>(info.st_size);
    if (size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow error on VCI ruleset file size %I64d: %!STATUS!",
                 static_cast<long long>(size), STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (size > 0x7FFFF000ull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RuleSet too large to load %lu", static_cast<unsigned long>(size));
        return STATUS_FILE_TOO_LARGE;
    }
    try {
        data.Image.assign(size, 0);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate space for ruleset data.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, data.Image.data() + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const NTSTATUS status = STATUS_UNSUCCESSFUL;
            QV_TRACE(TRACE_LEVEL_ERROR, "QvReadFile failed %!STATUS! for %s", status, path.c_str());
            data.Clear();
            return status;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done < size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to read complete VCI Binary %s", path.c_str());
        data.Clear();
        return STATUS_XZ_FILE_CORRUPT;
    }
    data.Version = version;
    data.Present = true;
    return STATUS_SUCCESS;
}

} // namespace

std::string NarrowName(const std::u16string &name)
{
    std::string text(name.size() * 3 + 1, '\0');
    ULONG bytes = 0;
    if (!NT_SUCCESS(RtlUnicodeToUTF8N(text.data(), static_cast<ULONG>(text.size()), &bytes, name.data(),
                                      static_cast<ULONG>(name.size() * sizeof(WCHAR))))) {
        return {};
    }
    text.resize(bytes);
    return text;
}

NTSTATUS RulesetFileIdentity::Assign(const SIZED_BUFFER *hash, PCUNICODE_STRING name)
{
    if (hash == nullptr || hash->Size == 0 || hash->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File hash is missing");
        return STATUS_SM_FIELD_ABSENT;
    }
    if (hash->Size > VCI_RULESET_HASH_MAXIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File hash size %d is too big", static_cast<int>(hash->Size));
        return STATUS_VCI_HASH_TOO_LONG;
    }
    if (name == nullptr || name->Length == 0 || name->Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File name is missing");
        return STATUS_SM_FIELD_ABSENT;
    }
    try {
        std::vector<UCHAR> newHash(hash->Data, hash->Data + hash->Size);
        std::u16string newName = Owned(name);
        Hash.swap(newHash);
        Name.swap(newName);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate file hash");
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

bool RulesetSourceEnabled(TagTable &tags)
{
    const bool on = tags.IsTagSet(VCI_TAG_ENABLE) || tags.IsTagSet(VCI_TAG_ENABLE_ALTERNATE);
    const bool off = tags.IsTagSet(VCI_TAG_DISABLE) || tags.IsTagSet(VCI_TAG_DISABLE_ALTERNATE);
    return on && !off;
}

NTSTATUS VerifyRulesetHash(const ByteVector &bytes, const RulesetFileIdentity &identity)
{
    HashContext context{};
    NTSTATUS status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG digestSize = context.m_DigestSize;
    if (identity.Hash.size() != digestSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Ruleset hash length is %d instead of %d", static_cast<int>(identity.Hash.size()),
                 static_cast<int>(digestSize));
        QvResetHashContext(&context);
        return STATUS_HASH_NOT_SUPPORTED;
    }
    const SIZED_BUFFER input{static_cast<ULONG>(bytes.size()), const_cast<PUCHAR>(bytes.data())};
    status = QvUpdateHashContext(&context, &input);
    UCHAR digest[SHA256_DIGEST_SIZE] = {};
    if (NT_SUCCESS(status)) {
        status = QvFinalizeHashContextInto(&context, digest, sizeof(digest));
    } else {
        QvResetHashContext(&context);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (memcmp(digest, identity.Hash.data(), digestSize) == 0) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Hash of ruleset file %s does not match", NarrowName(identity.Name).c_str());
    for (int pass = 0; pass < 2; ++pass) {
        const UCHAR *b = pass == 0 ? digest : identity.Hash.data();
        for (ULONG i = 0; i + 3 < digestSize; i += 4) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     pass == 0 ? "Found hash bytes %u-%u: %02x%02x%02x%02x"
                               : "Expected hash bytes %u-%u: %02x%02x%02x%02x",
                     i, i + 3, b[i], b[i + 1], b[i + 2], b[i + 3]);
        }
    }
    return STATUS_DIGEST_MISMATCH;
}

NTSTATUS LoadRulesetBytes(const RulesetFileIdentity &identity, ULONG version, bool verify, RulesetData &data)
{
    data.Clear();
    std::string path;
    if (verify) {
        if (!identity.IsSet()) {
            return STATUS_SUCCESS;
        }
        const std::string name = NarrowName(identity.Name);
        // The name comes from outside: one entry of the install directory.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get ruleset file path.");
            return STATUS_OBJECT_NAME_INVALID;
        }
        path = QvInstallPath(name);
    } else {
        const UNICODE_STRING pattern = RTL_CONSTANT_STRING(kPattern);
        const UNICODE_STRING format = RTL_CONSTANT_STRING(kFormat);
        PUNICODE_STRING found = nullptr;
        const NTSTATUS status = FindConfigFileInProductDirectory(&pattern, &format, &version, &found);
        if (!NT_SUCCESS(status) || found == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Can't find GlintwardVCI config: %!STATUS!",
                     NT_SUCCESS(status) ? STATUS_NOT_FOUND : status);
            return NT_SUCCESS(status) ? STATUS_NOT_FOUND : status;
        }
        path = NarrowName(Owned(found));
        FreeUnicodeString(found);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (verify ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // A link in direct-file mode is refused like a file of another owner.
        const NTSTATUS status = errno == ENOENT  ? STATUS_OBJECT_NAME_NOT_FOUND
                                : errno == ELOOP ? STATUS_ACCESS_DENIED
                                                 : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvOpenFile failed %!STATUS! for %s", status, path.c_str());
        return status;
    }
    if (!verify) {
        // Unchecked content is run only from a file that only root could
        // have put there.
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Ruleset file %s is not a regular file of root's closed to other writers",
                     path.c_str());
            close(fd);
            return STATUS_ACCESS_DENIED;
        }
        QV_TRACE(TRACE_LEVEL_WARNING, "Ruleset file %s is read without a hash check (direct-file mode)", path.c_str());
    }
    NTSTATUS status = ReadOpenFile(fd, path, version, data);
    close(fd);
    if (NT_SUCCESS(status) && verify) {
        status = VerifyRulesetHash(data.Image, identity);
        if (!NT_SUCCESS(status)) {
            Report(1570, 3, status);
            data.Clear();
        }
    }
    return status;
}

// ---- The actor ------------------------------------------------------------------------------

GlintwardVCIActor::GlintwardVCIActor(ComponentContext *context, const ScanServices &services)
    : SharedObjectBase(context), m_Services(services),
      m_ScanManager(this, &m_TagState, VCI_SOURCE_RULESET, VCI_RULESET_SCAN_INTERVAL_MS, m_Services)
{
    m_Services.Context = context;
}

GlintwardVCIActor::~GlintwardVCIActor()
{
    if (m_Registration != nullptr) {
        if (m_RegistrationHandle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_RegistrationHandle);
        }
    }
    m_ScanManager.Stop();
    m_TagState.TearDown();
    ReleaseInterface(m_Registration);
}

NTSTATUS GlintwardVCIActor::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    case IID_IScanOwner:
        return GiveInterface(static_cast<IScanOwner *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
}

NTSTATUS GlintwardVCIActor::InitializeCommon()
{
    NTSTATUS status = m_ScanManager.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Scan Manager Initialize failed: %!STATUS!", status);
        return status;
    }
    status = m_ChannelLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VCI Channel file lock init failed: %!STATUS!", status);
        return status;
    }
    status = m_RulesetLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VCI Ruleset file lock init failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS GlintwardVCIActor::Initialize()
{
    // In place before the channel can call: a manifest walk needs it.
    m_Populator = [](IEventBus *bus, const ManifestRecord &record) {
        return PopulateEventFromManifestRecord(bus, record, 0);
    };
    NTSTATUS status = InitializeCommon();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    void *registration = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager, IID_IChannelNotificationRegistration,
                                                &registration);
    if (!NT_SUCCESS(status) || registration == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_Registration = static_cast<IChannelNotificationRegistration *>(registration);
    status = m_Registration->RegisterChannelNotification(VCI_RULESET_CHANNEL, this, &m_RegistrationHandle);
    if (!NT_SUCCESS(status)) {
        m_RegistrationHandle = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register VCI channel notification! %!STATUS!", status);
        return status;
    }
    status = m_TagState.Initialize(static_cast<SharedObjectBase *>(this), this, kOwnTags, std::size(kOwnTags));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SystemTagState Initialize failed: %!STATUS!", status);
        return status;
    }
    m_Enabled.store(RulesetSourceEnabled(m_TagState) ? 1 : 0);
    return STATUS_SUCCESS;
}

NTSTATUS GlintwardVCIActor::InitializeForTest(ManifestEventPopulator populator)
{
    NTSTATUS status = InitializeCommon();
    if (NT_SUCCESS(status)) {
        status = m_TagState.InsertForTest(kOwnTags, std::size(kOwnTags), true);
    }
    m_Populator = std::move(populator);
    return status;
}

NTSTATUS GlintwardVCIActor::OnChannelFile(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    if (channel != VCI_RULESET_CHANNEL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel notification for unrequested id %u", channel);
        return STATUS_VCI_CHANNEL_UNREQUESTED;
    }
    if (content == nullptr || size == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel content is empty");
        return STATUS_VCI_CHANNEL_EMPTY;
    }
    if (size < VCI_MANIFEST_MINIMUM) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ContentSize is invalid: 0x%I64x", static_cast<unsigned long long>(size));
        return STATUS_VCI_CHANNEL_TOO_SMALL;
    }
    if (size > VCI_MANIFEST_MAXIMUM) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Content size for VCI Channel file too large: %I64d", static_cast<long long>(size));
        return STATUS_VCI_CHANNEL_TOO_LARGE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    m_ChannelLock.AcquireExclusive();
    m_ExpectedIdentity.Clear();
    m_ManifestContent.clear();
    ++m_ManifestGeneration;
    try {
        const auto *bytes = static_cast<const UCHAR *>(content);
        m_ManifestContent.assign(bytes, bytes + size);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate dynamic VCI Channel file buffer");
        m_ManifestContent.clear();
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ChannelLock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_RulesetLock.AcquireExclusive();
    m_RulesetIdentity.Clear();
    m_RulesetVersion = 0;
    m_RulesetBytes.clear();
    m_RulesetLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

void GlintwardVCIActor::OnChannelNotification(IEventBus *, ULONG channel, ULONG version)
{
    if (channel != VCI_RULESET_CHANNEL) {
        return;
    }
    const NTSTATUS stored = WithSourceStore(m_Services, VCI_SOURCE_RULESET,
                                            [&](IEntityStateStore &store) { store.SetChannelVersion(version); });
    if (!NT_SUCCESS(stored)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(EntityStateStore) failed: %!STATUS!", stored);
    }
    if (IsEnabled()) {
        const NTSTATUS status = DownloadVCIBinary();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "DownloadVCIBinary failed: %!STATUS!", status);
            Report(954, 1, status);
        }
    }
}

NTSTATUS GlintwardVCIActor::DownloadVCIBinary()
{
    // The walk runs on a copy, so that records are processed and their
    // requests thrown with no lock held.
    std::vector<UCHAR> manifest;
    ULONG64 generation = 0;
    m_ChannelLock.AcquireShared();
    try {
        manifest = m_ManifestContent;
    } catch (const std::bad_alloc &) {
        m_ChannelLock.ReleaseShared();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    generation = m_ManifestGeneration;
    m_ChannelLock.ReleaseShared();
    if (manifest.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VCI Channel file buffer is empty");
        return STATUS_NOT_FOUND;
    }
    void *active = nullptr;
    IEventBus *bus = nullptr;
    if (NT_SUCCESS(ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &active))) {
        bus = static_cast<IEventBus *>(active);
    }
    WalkState walk{this, bus};
    const NTSTATUS status =
        ParseManifestBuffer(manifest.data(), manifest.size(), &walk, OnManifestRecord, VCI_MANIFEST_RECORD_MASK);
    if (bus != nullptr) {
        bus->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VCI Channel file is invalid: %!STATUS!", status);
        m_ChannelLock.AcquireExclusive();
        if (m_ManifestGeneration == generation) {
            m_ManifestContent.clear();
            ++m_ManifestGeneration;
        }
        m_ChannelLock.ReleaseExclusive();
    }
    return status;
}

NTSTATUS GlintwardVCIActor::OnManifestRecord(void *context, ManifestRecord &record)
{
    auto *walk = static_cast<WalkState *>(context);
    try {
        return walk->Actor->ProcessManifestRecord(walk->Bus, record);
    } catch (...) {
        return CurrentExceptionToStatus();
    }
}

NTSTATUS GlintwardVCIActor::ProcessManifestRecord(IEventBus *bus, const ManifestRecord &record)
{
    m_RulesetLock.AcquireExclusive();
    m_RulesetIdentity.Clear();
    m_RulesetBytes.clear();
    m_RulesetVersion = 0;
    m_RulesetLock.ReleaseExclusive();
    m_ChannelLock.AcquireExclusive();
    m_ExpectedIdentity.Clear();
    m_ChannelLock.ReleaseExclusive();

    RulesetFileIdentity expected;
    NTSTATUS status = expected.Assign(&record.PlaintextSha256(), record.TargetPath());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG completion = record.CompletionEvent();
    if (completion == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Download completion event is missing from the manifest.");
        return STATUS_NOT_FOUND;
    }
    if ((completion & 0xFFFF) != VCI_DOWNLOAD_COMPLETE_EVENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Manifest completion event is %d instead of the expected %d.",
                 static_cast<int>(completion & 0xFFFF), static_cast<int>(VCI_DOWNLOAD_COMPLETE_EVENT));
        return STATUS_INVALID_PARAMETER;
    }
    m_ChannelLock.AcquireExclusive();
    m_ExpectedIdentity = expected;
    m_ChannelLock.ReleaseExclusive();
    if (!m_TagState.IsTagSet(VCI_TAG_DIRECT_FILE)) {
        LoadCachedRuleset(expected);
    }
    if (bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get active EventBus %!STATUS!", STATUS_EVENT_BUS_NOT_ACTIVE);
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return m_Populator ? m_Populator(bus, record) : STATUS_SUCCESS;
}

void GlintwardVCIActor::LoadCachedRuleset(const RulesetFileIdentity &expected)
{
    ULONG version = 0;
    if (!NT_SUCCESS(ParseVersion(expected.Name, &version))) {
        return;
    }
    RulesetData data;
    if (!NT_SUCCESS(LoadRulesetBytes(expected, version, true, data)) || !data.Present) {
        return;
    }
    m_RulesetLock.AcquireExclusive();
    m_RulesetIdentity = expected;
    m_RulesetVersion = version;
    m_RulesetBytes.swap(data.Image);
    m_RulesetLock.ReleaseExclusive();
}

void GlintwardVCIActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (event == nullptr) {
        return;
    }
    const ULONG number = event->GetEventId() & 0xFFFF;
    try {
        if (number == VCI_DOWNLOAD_COMPLETE_EVENT) {
            if (m_TagState.IsTagSet(VCI_TAG_DIRECT_FILE)) {
                CleanUpRulesetFiles(static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIGURATION_NAME)));
                m_ScanManager.ScheduleScanNow();
                return;
            }
            const NTSTATUS status = ProcessDownloadedRuleset(event);
            if (!NT_SUCCESS(status)) {
                Report(344, 2, status);
                return;
            }
            m_ScanManager.ScheduleScanNow();
        } else if (number == VCI_SCAN_REQUEST_EVENT) {
            m_ScanManager.ScheduleScanNow();
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "GlintwardVCIActor got an unexpected event: %u", number);
        }
    } catch (...) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Exception occurred, status=%!STATUS!", CurrentExceptionToStatus());
    }
}

NTSTATUS GlintwardVCIActor::ProcessDownloadedRuleset(IEvent *event)
{
    m_RulesetLock.AcquireExclusive();
    m_RulesetIdentity.Clear();
    m_RulesetBytes.clear();
    m_RulesetVersion = 0;
    m_RulesetLock.ReleaseExclusive();

    const auto *name = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIGURATION_NAME));
    const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_SHA256_DIGEST));
    RulesetFileIdentity downloaded;
    NTSTATUS status = downloaded.Assign(hash, name);
    if (!NT_SUCCESS(status)) {
        Report(435, 2, status);
        return status;
    }
    CleanUpRulesetFiles(name);
    ULONG version = 0;
    status = ParseVersion(downloaded.Name, &version);
    if (!NT_SUCCESS(status)) {
        Report(456, 2, status);
        return status;
    }
    RulesetData data;
    const bool direct = m_TagState.IsTagSet(VCI_TAG_DIRECT_FILE);
    if (!direct) {
        const NTSTATUS loaded = LoadRulesetBytes(downloaded, version, true, data);
        if (!NT_SUCCESS(loaded) || !data.Present) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Unable to precache file %s: %!STATUS!", NarrowName(downloaded.Name).c_str(),
                     loaded);
        }
    }
    m_RulesetLock.AcquireExclusive();
    m_RulesetIdentity = downloaded;
    m_RulesetVersion = version;
    if (data.Present) {
        m_RulesetBytes.swap(data.Image);
    }
    m_RulesetLock.ReleaseExclusive();

    m_ChannelLock.AcquireShared();
    const RulesetFileIdentity expected = m_ExpectedIdentity;
    m_ChannelLock.ReleaseShared();
    if (expected.Name.empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel file name was not set. Ruleset file is %s",
                 NarrowName(downloaded.Name).c_str());
    } else if (expected.Name != downloaded.Name) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel file name %s does not match ruleset file name %s",
                 NarrowName(expected.Name).c_str(), NarrowName(downloaded.Name).c_str());
    }
    if (expected.Hash.empty()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel hash data not set");
    } else if (expected.Hash.size() != downloaded.Hash.size()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel hash size does not match ruleset hash size");
    } else if (expected.Hash != downloaded.Hash) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Channel hash does not match ruleset hash");
    }
    return STATUS_SUCCESS;
}

void GlintwardVCIActor::CleanUpRulesetFiles(PCUNICODE_STRING newest)
{
    const UNICODE_STRING prefix = RTL_CONSTANT_STRING(kPrefix);
    UnicodeStringList keep;
    if (newest != nullptr && newest->Length != 0) {
        if (!RtlPrefixUnicodeString(&prefix, newest, TRUE)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "The latest file downloaded is not a valid bin file.");
            return;
        }
        const NTSTATUS added = UnicodeStringList::Add(&keep, newest);
        if (!NT_SUCCESS(added)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add Latest file to exclusion list: %!STATUS!", added);
            return;
        }
    }
    const NTSTATUS status = DeleteProductFiles(&prefix, &keep, 0, nullptr, nullptr, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File Cleanup Unsuccessful for %s: %!STATUS!", "GlintwardVCI-", status);
    }
    UnicodeStringList::Free(&keep);
}

NTSTATUS GlintwardVCIActor::GetRulesetData(RulesetData &data)
{
    const bool direct = m_TagState.IsTagSet(VCI_TAG_DIRECT_FILE);
    RulesetFileIdentity identity;
    ULONG version = 0;
    bool held = false;
    NTSTATUS status = STATUS_SUCCESS;
    m_RulesetLock.AcquireShared();
    try {
        if (!m_RulesetBytes.empty()) {
            data.Image.assign(m_RulesetBytes.begin(), m_RulesetBytes.end());
            data.Version = m_RulesetVersion;
            data.Present = true;
            held = true;
        } else {
            identity = m_RulesetIdentity;
            version = m_RulesetVersion;
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate space for ruleset data.");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } catch (...) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected exception copying ruleset data.");
        status = STATUS_INTERNAL_ERROR;
    }
    m_RulesetLock.ReleaseShared();
    if (!NT_SUCCESS(status) || held) {
        return status;
    }
    if (!direct) {
        m_ChannelLock.AcquireShared();
        const bool expected = !m_ExpectedIdentity.Name.empty();
        m_ChannelLock.ReleaseShared();
        if (!expected) {
            QV_TRACE(TRACE_LEVEL_WARNING, "No channel file yet");
            return STATUS_NO_DATA_DETECTED;
        }
        if (identity.Name.empty()) {
            QV_TRACE(TRACE_LEVEL_WARNING, "No download data yet");
            return STATUS_RESOURCE_DATA_NOT_FOUND;
        }
    }
    return LoadRulesetBytes(identity, version, !direct, data);
}

void GlintwardVCIActor::ClearSourceStore()
{
    const NTSTATUS status =
        WithSourceStore(m_Services, VCI_SOURCE_RULESET, [](IEntityStateStore &store) { store.Clear(); });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't load EntityStateStore instance: %!STATUS!", status);
    }
}

void GlintwardVCIActor::RecomputeEnabled()
{
    const UCHAR now = RulesetSourceEnabled(m_TagState) ? 1 : 0;
    if (m_Enabled.exchange(now) == now) {
        return;
    }
    if (now != 0) {
        const NTSTATUS status = DownloadVCIBinary();
        if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't DownloadVCIBinary: %!STATUS!", status);
        }
        m_ScanManager.ScheduleScanNow();
    } else {
        ClearSourceStore();
    }
}

void GlintwardVCIActor::OnSystemTagsChanged(ITagCollection *tags)
{
    try {
        m_TagState.Refresh(tags);
        RecomputeEnabled();
        if (m_TagState.IsTagSet(VCI_TAG_DIRECT_FILE)) {
            m_RulesetLock.AcquireExclusive();
            m_RulesetIdentity.Clear();
            m_RulesetBytes.clear();
            m_RulesetVersion = 0;
            m_RulesetLock.ReleaseExclusive();
        }
    } catch (...) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Exception occurred, status=%!STATUS!", CurrentExceptionToStatus());
    }
}

} // namespace VCI
