// Upload access to quarantined copies: the store's listing, header reader and
// chunk decoder behind the upload actor's interface.

#define QV_TRACE_FACILITY 13

#include "response/quarantine/lfo_quarantine.h"

#include <cstring>

#include "response/quarantine/quarantine_store.h"
#include "runtime/base/pool.h"

namespace {

class StoreReader final : public ILfoQuarantine {
public:
    NTSTATUS GetQuarantinedFiles(const UCHAR *digest, std::vector<LfoQuarantinedFile> *files) override
    {
        files->clear();
        QuarantinedFileRecord *list = nullptr;
        const NTSTATUS status = ::GetQuarantinedFiles(digest, nullptr, &list);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        for (QuarantinedFileRecord *r = list; r != nullptr; r = NextQuarantinedFileRecord(list, r)) {
            // Only records whose copy still exists can be uploaded.
            if (r->State != QUARANTINE_STATE_QUARANTINED) {
                continue;
            }
            LfoQuarantinedFile file;
            memcpy(file.Digest, r->Sha256.Data, LFO_DIGEST_SIZE);
            file.OriginalPath.assign(reinterpret_cast<const char16_t *>(r->FileName.Buffer), r->FileName.Length / 2);
            file.CopyPath = r->CopyPathUtf8;
            files->push_back(std::move(file));
        }
        FreeQuarantinedFileList(list);
        return STATUS_SUCCESS;
    }

    NTSTATUS ReadQuarantinedFileHeader(int fd, ULONG64 *originalSize, USHORT *extendedStatus) override
    {
        return ::ReadQuarantinedFileHeader(fd, originalSize, extendedStatus);
    }

    NTSTATUS ReadAndDecodeQuarantineChunk(int fd, UCHAR *buffer, ULONG *length, USHORT *extendedStatus) override
    {
        return ::ReadAndDecodeQuarantineChunk(fd, buffer, length, extendedStatus);
    }
};

} // namespace

ILfoQuarantine *CreateLfoQuarantine() { return new (QvNonPaged, QV_TAG_QUARANTINE_ENTRY) StoreReader(); }
