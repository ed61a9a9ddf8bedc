#include "companions/packages/package_model.h"

#include "cloud/lfo/manifest.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/string_ops.h"
#include "runtime/text/strings.h"
#include "runtime/text/text.h"

namespace {

// UNICODE_STRING lengths are bytes; these helpers count characters.
USHORT Chars(PCUNICODE_STRING s) { return s == nullptr ? 0 : static_cast<USHORT>(s->Length / sizeof(WCHAR)); }

UNICODE_STRING View(PCWSTR text, USHORT chars)
{
    UNICODE_STRING view;
    view.Buffer = const_cast<PWSTR>(text);
    view.Length = view.MaximumLength = static_cast<USHORT>(chars * sizeof(WCHAR));
    return view;
}

bool Equals(PCUNICODE_STRING s, PCWSTR text, USHORT chars)
{
    return Chars(s) == chars && (chars == 0 || memcmp(s->Buffer, text, chars * sizeof(WCHAR)) == 0);
}

void FreeStringCopy(UNICODE_STRING *s)
{
    ExFreePoolWithTag(s->Buffer, QV_TAG_PKG_FILE);
    *s = UNICODE_STRING{};
}

// length/2 + 1 characters, copied and terminated.
NTSTATUS CopyString(PCUNICODE_STRING source, UNICODE_STRING *copy)
{
    const ULONG chars = Chars(source) + 1u;
    copy->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, chars * sizeof(WCHAR), QV_TAG_PKG_FILE));
    if (copy->Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageFile: AllocateUnicodeStringWithTag() failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    copy->Length = 0;
    copy->MaximumLength = static_cast<USHORT>(chars * sizeof(WCHAR));
    if (source != nullptr && source->Length != 0) {
        const NTSTATUS status = RtlUnicodeStringCopy(copy, source);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PackageFile: RtlUnicodeStringCopy() failed %!STATUS!", status);
            return status;
        }
    }
    copy->Buffer[Chars(copy)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CopyBuffer(const SIZED_BUFFER &source, SIZED_BUFFER *copy)
{
    copy->Size = 0;
    copy->Data = nullptr;
    if (source.Size == 0) {
        return STATUS_SUCCESS;
    }
    copy->Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, source.Size, QV_TAG_PKG_FILE));
    if (copy->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageFile: Couldn't allocate sized buffer!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy->Data, source.Data, source.Size);
    copy->Size = source.Size;
    return STATUS_SUCCESS;
}

void FreeBuffer(SIZED_BUFFER *buffer)
{
    ExFreePoolWithTag(buffer->Data, QV_TAG_PKG_FILE);
    *buffer = SIZED_BUFFER{};
}

bool IsHexDigit(WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

UCHAR HexValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9') {
        return static_cast<UCHAR>(c - u'0');
    }
    return static_cast<UCHAR>((c | 0x20) - u'a' + 10);
}

} // namespace

ULONG64 PackageStringKeyHash(PCUNICODE_STRING key)
{
    if (key == nullptr || key->Length == 0 || key->Buffer == nullptr) {
        return 0;
    }
    ULONG64 out[2];
    MurmurHash3_x64_128(key->Buffer, key->Length, PACKAGE_KEY_HASH_SEED, out);
    return out[0];
}

// ---- AvlDictionary -------------------------------------------------------------

AvlDictionary::AvlDictionary(bool stringKeys, ULONG tag) : m_StringKeys(stringKeys), m_Tag(tag)
{
    RtlInitializeGenericTableAvl(&m_Table, Compare, AllocateNode, FreeNode, this);
}

AvlDictionary::~AvlDictionary()
{
    for (;;) {
        PVOID data = RtlEnumerateGenericTableAvl(&m_Table, TRUE);
        if (data == nullptr) {
            break;
        }
        auto *bucket = static_cast<Bucket *>(data);
        for (Entry *&entry : bucket->Slots) {
            if (entry != nullptr) {
                ReleaseEntry(entry);
                entry = nullptr;
            }
        }
        RtlDeleteElementGenericTableAvl(&m_Table, bucket);
    }
}

RTL_GENERIC_COMPARE_RESULTS AvlDictionary::Compare(PRTL_GENERIC_TABLE, PVOID first, PVOID second)
{
    const ULONG64 a = static_cast<const Bucket *>(first)->KeyHash;
    const ULONG64 b = static_cast<const Bucket *>(second)->KeyHash;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

PVOID AvlDictionary::AllocateNode(PRTL_GENERIC_TABLE table, ULONG size)
{
    return ExAllocatePoolWithTag(0, size, static_cast<AvlDictionary *>(table->TableContext)->m_Tag);
}

void AvlDictionary::FreeNode(PRTL_GENERIC_TABLE table, PVOID buffer)
{
    ExFreePoolWithTag(buffer, static_cast<AvlDictionary *>(table->TableContext)->m_Tag);
}

ULONG64 AvlDictionary::HashOf(const PackageKey &key) const
{
    if (!m_StringKeys) {
        return key.Value;
    }
    return key.String == nullptr ? 0 : m_Hash(ReferencedUnicodeString::GetString(key.String));
}

bool AvlDictionary::KeysEqual(const PackageKey &a, const PackageKey &b) const
{
    if (!m_StringKeys) {
        return a.Value == b.Value;
    }
    if (a.String == b.String) {
        return true;
    }
    if (a.String == nullptr || b.String == nullptr) {
        return false;
    }
    return RtlCompareUnicodeString(ReferencedUnicodeString::GetString(a.String),
                                   ReferencedUnicodeString::GetString(b.String), FALSE) == 0;
}

void AvlDictionary::ReleaseEntry(Entry *entry)
{
    if (entry->Key.String != nullptr) {
        ReferencedUnicodeString::Release(entry->Key.String);
    }
    if (entry->Value != nullptr) {
        entry->Value->Release();
    }
    ExFreePoolWithTag(entry, m_Tag);
}

AvlDictionary::Bucket *AvlDictionary::FindBucket(ULONG64 hash)
{
    Bucket probe{};
    probe.KeyHash = hash;
    return static_cast<Bucket *>(RtlLookupElementGenericTableAvl(&m_Table, &probe));
}

NTSTATUS AvlDictionary::GetValue(const PackageKey &key, PackageRecord **value)
{
    Bucket *bucket = FindBucket(HashOf(key));
    if (bucket != nullptr) {
        for (Entry *entry : bucket->Slots) {
            if (entry != nullptr && KeysEqual(entry->Key, key)) {
                entry->Value->AddRef();
                if (*value != nullptr) {
                    (*value)->Release();
                }
                *value = entry->Value;
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS AvlDictionary::Add(const PackageKey &key, PackageRecord *value)
{
    Bucket probe{};
    probe.KeyHash = HashOf(key);
    probe.KeyHashSet = 1;
    BOOLEAN created = FALSE;
    auto *bucket = static_cast<Bucket *>(RtlInsertElementGenericTableAvl(&m_Table, &probe, sizeof(probe), &created));
    if (bucket == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto dropIfEmpty = [&] {
        if (created) {
            RtlDeleteElementGenericTableAvl(&m_Table, bucket);
        }
    };
    auto *entry = static_cast<Entry *>(ExAllocatePoolWithTag(0, sizeof(Entry), m_Tag));
    if (entry == nullptr) {
        dropIfEmpty();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->KeyHash = probe.KeyHash;
    entry->Key = key;
    entry->Value = value;
    if (key.String != nullptr) {
        ReferencedUnicodeString::AddRef(key.String);
    }
    value->AddRef();
    for (Entry *&slot : bucket->Slots) {
        if (slot != nullptr && KeysEqual(slot->Key, key)) {
            std::swap(slot->Value, entry->Value);
            ReleaseEntry(entry); // drops the old value and the new key reference
            return STATUS_OBJECT_NAME_EXISTS;
        }
    }
    for (Entry *&slot : bucket->Slots) {
        if (slot == nullptr) {
            slot = entry;
            ++m_Count;
            return STATUS_SUCCESS;
        }
    }
    ReleaseEntry(entry);
    dropIfEmpty();
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS AvlDictionary::Remove(const PackageKey &key)
{
    Bucket *bucket = FindBucket(HashOf(key));
    if (bucket == nullptr) {
        return STATUS_NOT_FOUND;
    }
    bool removed = false;
    bool empty = true;
    for (Entry *&slot : bucket->Slots) {
        if (slot != nullptr && !removed && KeysEqual(slot->Key, key)) {
            ReleaseEntry(slot);
            slot = nullptr;
            --m_Count;
            removed = true;
        }
        empty = empty && slot == nullptr;
    }
    if (empty) {
        RtlDeleteElementGenericTableAvl(&m_Table, bucket);
    }
    return removed ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// ---- Ids and names -----------------------------------------------------------------

NTSTATUS NormalizePackageId(PCUNICODE_STRING packageId, ReferencedUnicodeString **normalized)
{
    ReferencedUnicodeString *block = nullptr;
    NTSTATUS status = ReferencedUnicodeString::Create(Chars(packageId), 0, QV_TAG_PKG_ID, &block);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate string: %!STATUS!", status);
        return status;
    }
    PUNICODE_STRING text = ReferencedUnicodeString::GetString(block);
    if (packageId != nullptr && packageId->Length != 0) {
        status = RtlUpcaseUnicodeString(text, packageId, FALSE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string; %!STATUS!", status);
            ReferencedUnicodeString::Release(block);
            return status;
        }
    }
    if (*normalized != nullptr) {
        ReferencedUnicodeString::Release(*normalized);
    }
    *normalized = block;
    return STATUS_SUCCESS;
}

NTSTATUS CreateNormalizedFileName(PCUNICODE_STRING fileName, ReferencedUnicodeString **normalized)
{
    ReferencedUnicodeString *block = nullptr;
    NTSTATUS status = ReferencedUnicodeString::Create(Chars(fileName), 0, QV_TAG_PKG_FILE_NAME, &block);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AllocateUnicodeString failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUNICODE_STRING text = ReferencedUnicodeString::GetString(block);
    if (fileName != nullptr && fileName->Length != 0) {
        memcpy(text->Buffer, fileName->Buffer, fileName->Length);
        text->Length = fileName->Length;
    }
    if (*normalized != nullptr) {
        ReferencedUnicodeString::Release(*normalized);
    }
    *normalized = block;
    return STATUS_SUCCESS;
}

NTSTATUS PackageFileNameOfTargetPath(PCUNICODE_STRING targetPath, PUNICODE_STRING fileName)
{
    if (targetPath == nullptr || targetPath->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT chars = Chars(targetPath);
    USHORT start = 0;
    for (USHORT i = 0; i < chars; ++i) {
        if (targetPath->Buffer[i] == u'/') {
            start = static_cast<USHORT>(i + 1);
        }
    }
    if (start == chars) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't find path basename.");
        return STATUS_NOT_FOUND;
    }
    *fileName = View(targetPath->Buffer + start, static_cast<USHORT>(chars - start));
    return STATUS_SUCCESS;
}

bool IsPackageTargetPath(PCUNICODE_STRING targetPath, PCUNICODE_STRING fileName, const SIZED_BUFFER &digest)
{
    static constexpr WCHAR kPrefix[] = u"Packages/";
    constexpr USHORT prefix = 9;
    const USHORT name = Chars(fileName);
    if (digest.Size != SHA256_DIGEST_SIZE || digest.Data == nullptr || name == 0 || targetPath == nullptr) {
        return false;
    }
    if (Equals(fileName, u".", 1) || Equals(fileName, u"..", 2)) {
        return false;
    }
    for (USHORT i = 0; i < name; ++i) {
        if (fileName->Buffer[i] == u'/' || fileName->Buffer[i] == 0) {
            return false;
        }
    }
    const ULONG expected = prefix + name + 1u + PACKAGE_DIGEST_HEX_CHARS + 1u + name;
    if (Chars(targetPath) != expected) {
        return false;
    }
    const WCHAR *p = targetPath->Buffer;
    if (memcmp(p, kPrefix, prefix * sizeof(WCHAR)) != 0 || memcmp(p + prefix, fileName->Buffer, name * 2) != 0 ||
        p[prefix + name] != u'/') {
        return false;
    }
    const WCHAR *hex = p + prefix + name + 1;
    for (ULONG i = 0; i < PACKAGE_DIGEST_HEX_CHARS; ++i) {
        if (!IsHexDigit(hex[i])) {
            return false;
        }
    }
    for (ULONG i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        if (static_cast<UCHAR>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1])) != digest.Data[i]) {
            return false;
        }
    }
    return hex[PACKAGE_DIGEST_HEX_CHARS] == u'/' &&
           memcmp(hex + PACKAGE_DIGEST_HEX_CHARS + 1, fileName->Buffer, name * sizeof(WCHAR)) == 0;
}

// ---- PackageFile ----------------------------------------------------------------------

PackageFile *PackageFile::Create(const ManifestRecord &record, ReferencedUnicodeString *packageId)
{
    PackageFile *file = Allocate<PackageFile>(QV_TAG_PKG_FILE);
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize PackageFile IntrusivePtr");
        return nullptr;
    }
    const NTSTATUS status = file->Fill(record, packageId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize PackageFile: %!STATUS!", status);
        file->Release();
        return nullptr;
    }
    return file;
}

NTSTATUS PackageFile::Fill(const ManifestRecord &record, ReferencedUnicodeString *packageId)
{
    // A completion event of 0 is the record's missing accessor.
    if (packageId == nullptr || ReferencedUnicodeString::GetString(packageId)->Length == 0 ||
        record.CompletionEvent() == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ReferencedUnicodeString::AddRef(packageId);
    m_PackageId = packageId;
    m_DownloadPort = record.Port();
    m_LowestBuild = record.ValueA();
    m_HighestBuild = record.ValueB();
    m_LowestLevel = record.ValueC();
    m_HighestLevel = record.ValueD();
    m_CompletionEventId = record.CompletionEvent();
    NTSTATUS status = CopyBuffer(record.EncryptedSha256(), &m_EncryptedSha256);
    if (NT_SUCCESS(status)) {
        status = CopyBuffer(record.PlaintextSha256(), &m_PlaintextSha256);
    }
    if (NT_SUCCESS(status)) {
        status = CopyBuffer(record.SymmetricKey(), &m_SymmetricKey);
    }
    if (NT_SUCCESS(status)) {
        status = CopyBuffer(record.InitializationVector(), &m_InitializationVector);
    }
    if (NT_SUCCESS(status)) {
        status = CopyString(record.DownloadServer(), &m_DownloadServer);
    }
    if (NT_SUCCESS(status)) {
        status = CopyString(record.DownloadPath(), &m_DownloadPath);
    }
    if (NT_SUCCESS(status)) {
        status = CopyString(record.TargetPath(), &m_TargetPath);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name{};
    status = PackageFileNameOfTargetPath(&m_TargetPath, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CopyString(&name, &m_FileName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The target path becomes a file beneath the install directory and the
    // source of links: only the one layout is taken.
    if (!IsPackageTargetPath(&m_TargetPath, &m_FileName, m_PlaintextSha256)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageFile: target path %wZ is not a package file path", &m_TargetPath);
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    return STATUS_SUCCESS;
}

PackageFile::~PackageFile()
{
    if (m_PackageId != nullptr) {
        ReferencedUnicodeString::Release(m_PackageId);
    }
    FreeBuffer(&m_EncryptedSha256);
    FreeBuffer(&m_PlaintextSha256);
    FreeBuffer(&m_SymmetricKey);
    FreeBuffer(&m_InitializationVector);
    FreeStringCopy(&m_DownloadServer);
    FreeStringCopy(&m_DownloadPath);
    FreeStringCopy(&m_TargetPath);
    FreeStringCopy(&m_FileName);
}

NTSTATUS FileShaAsHexString(const PackageFile *file, PUNICODE_STRING *text)
{
    bool allocated = false;
    if (*text == nullptr) {
        *text = AllocateUnicodeStringWithTag(PACKAGE_DIGEST_HEX_CHARS, 0, QV_TAG_PKG_FILE_NAME);
        if (*text == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AllocateUnicodeStringWithTag failed");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        allocated = true;
    } else if ((*text)->MaximumLength < PACKAGE_DIGEST_HEX_CHARS) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const NTSTATUS status = SizedBufferToHexString(&file->m_PlaintextSha256, *text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert sized buffer to hex: %!STATUS!", status);
        if (allocated) {
            FreeUnicodeStringAnyTag(*text);
            *text = nullptr;
        }
    }
    return status;
}

// ---- PackageData ----------------------------------------------------------------------

PackageData *PackageData::Create(ULONG channelId)
{
    PackageData *data = Allocate<PackageData>(QV_TAG_PKG_KNOWN, channelId);
    if (data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize PackageData - %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
    }
    return data;
}

PackageData::~PackageData()
{
    if (m_PackageHash != nullptr) {
        ExFreePoolWithTag(m_PackageHash, QV_TAG_INLINE_SIZED);
    }
}

NTSTATUS PackageData::AddFile(PackageFile *file)
{
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ReferencedUnicodeString *name = nullptr;
    NTSTATUS status = CreateNormalizedFileName(&file->m_FileName, &name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateNormalizedFileName failed - %!STATUS!", status);
        return status;
    }
    const PackageKey key{name, 0};
    PackageRecord *stored = nullptr;
    if (NT_SUCCESS(m_PackageFiles.GetValue(key, &stored))) {
        const bool keep = file->m_LowestBuild < AsPackage<PackageFile>(stored)->m_LowestBuild;
        stored->Release();
        if (keep) {
            ReferencedUnicodeString::Release(name);
            return STATUS_SUCCESS;
        }
        (void)m_PackageFiles.Remove(key);
    }
    status = m_PackageFiles.Add(key, file);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Add failed for filename %wZ", ReferencedUnicodeString::GetString(name));
    }
    ReferencedUnicodeString::Release(name);
    return status;
}

PackageFile *PackageData::FindFile(PCUNICODE_STRING fileName)
{
    ReferencedUnicodeString *name = nullptr;
    const NTSTATUS status = CreateNormalizedFileName(fileName, &name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateNormalizedFileName failed: %!STATUS!", status);
        return nullptr;
    }
    PackageRecord *found = nullptr;
    (void)m_PackageFiles.GetValue(PackageKey{name, 0}, &found);
    ReferencedUnicodeString::Release(name);
    return AsPackage<PackageFile>(found);
}

bool PackageData::HasFile(PCUNICODE_STRING fileName)
{
    PackageFile *file = FindFile(fileName);
    if (file == nullptr) {
        return false;
    }
    file->Release();
    return true;
}

bool PackageData::FileHashMatches(PCUNICODE_STRING fileName, PCUNICODE_STRING digestText)
{
    PackageFile *file = FindFile(fileName);
    if (file == nullptr) {
        return false;
    }
    PUNICODE_STRING hex = nullptr;
    const NTSTATUS status = FileShaAsHexString(file, &hex);
    file->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileShaAsHexString failed: %!STATUS!", status);
        return false;
    }
    const bool equal = RtlCompareUnicodeString(hex, digestText, TRUE) == 0;
    FreeUnicodeStringAnyTag(hex);
    return equal;
}

bool PackageData::GetPackageFiles(PoolArray<PackageFile *> *files)
{
    ReleasePackageFiles(files);
    NTSTATUS status = STATUS_SUCCESS;
    m_PackageFiles.Walk([&](AvlDictionary::Entry &entry) {
        status = files->Append(AsPackage<PackageFile>(entry.Value));
        if (!NT_SUCCESS(status)) {
            return false;
        }
        entry.Value->AddRef();
        return true;
    });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PushBack failed: %!STATUS!", status);
        ReleasePackageFiles(files);
        return false;
    }
    return true;
}

void ReleasePackageFiles(PoolArray<PackageFile *> *files)
{
    for (ULONG64 i = 0; i < files->Count(); ++i) {
        (*files)[i]->Release();
    }
    files->Clear();
}

const SIZED_BUFFER *PackageData::GetPackageHash()
{
    if (m_HashValid) {
        return m_PackageHash;
    }
    PoolArray<const SIZED_BUFFER *> digests(QV_TAG_PKG_HASH_INPUT);
    NTSTATUS status = STATUS_SUCCESS;
    m_PackageFiles.Walk([&](AvlDictionary::Entry &entry) {
        status = digests.Append(&AsPackage<PackageFile>(entry.Value)->m_PlaintextSha256);
        return NT_SUCCESS(status);
    });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add PlaintextSha256 to vector: %!STATUS!", status);
        return nullptr;
    }
    auto before = [](const SIZED_BUFFER *a, const SIZED_BUFFER *b) {
        if (a->Size != b->Size) {
            return a->Size < b->Size;
        }
        return a->Size != 0 && memcmp(a->Data, b->Data, a->Size) < 0;
    };
    for (ULONG64 i = 0; i < digests.Count(); ++i) {
        ULONG64 least = i;
        for (ULONG64 j = i + 1; j < digests.Count(); ++j) {
            if (before(digests[j], digests[least])) {
                least = j;
            }
        }
        std::swap(digests[i], digests[least]);
    }
    HashContext context{};
    status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize PlainHash instance: %!STATUS!", status);
        return nullptr;
    }
    for (ULONG64 i = 0; i < digests.Count(); ++i) {
        status = QvUpdateHashContext(&context, digests[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't update hash with PlaintextSha256: %!STATUS!", status);
            QvResetHashContext(&context);
            return nullptr;
        }
    }
    PSIZED_BUFFER hash = nullptr;
    status = QvFinalizeHashContext(&context, &hash);
    if (!NT_SUCCESS(status) || hash == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't finalize package hash: %!STATUS!", status);
        return nullptr;
    }
    if (m_PackageHash != nullptr) {
        ExFreePoolWithTag(m_PackageHash, QV_TAG_INLINE_SIZED);
    }
    m_PackageHash = hash;
    m_HashValid = true;
    return m_PackageHash;
}

// ---- PackageRequest ---------------------------------------------------------------

PackageRequest *PackageRequest::CreateInstance(PCUNICODE_STRING packageId, PCUNICODE_STRING targetDirectory)
{
    PackageRequest *request = Allocate<PackageRequest>(QV_TAG_PKG_REQUESTS);
    if (request == nullptr) {
        return nullptr;
    }
    NTSTATUS status = NormalizePackageId(packageId, &request->m_PackageId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NormalizePackageId failed: %!STATUS!", status);
        request->Release();
        return nullptr;
    }
    status =
        ReferencedUnicodeString::CreateVariant(targetDirectory, 0, QV_TAG_PKG_DIRECTORY, &request->m_TargetDirectory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string: %!STATUS!", status);
        request->m_TargetDirectory = nullptr;
        request->Release();
        return nullptr;
    }
    return request;
}

PackageRequest::~PackageRequest()
{
    if (m_PackageId != nullptr) {
        ReferencedUnicodeString::Release(m_PackageId);
    }
    if (m_TargetDirectory != nullptr) {
        ReferencedUnicodeString::Release(m_TargetDirectory);
    }
}

void PackageRequest::RemoveOutstandingId(ULONG completionId)
{
    for (ULONG64 i = m_OutstandingIds.Count(); i > 0; --i) {
        if (m_OutstandingIds[i - 1] == completionId) {
            m_OutstandingIds.RemoveAt(i - 1);
        }
    }
}
