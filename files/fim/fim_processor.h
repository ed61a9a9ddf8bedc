#pragma once
// FimProcessor: turns the kernel's file-system records into file-integrity
// operations (names, time, user, file identity, and the before and after
// state of mode, owner and POSIX ACLs) and hands them to the actor through
// IFim while it is active. The eBPF event source creates it when the FIM
// processor tag first appears; it keeps only its IFim reference.

#include "bpf/events/file_events.h"
#include "files/fim/fim.h"

struct ComponentContext;

class FimProcessor final : public IFimProcessor {
public:
    // The actor's IFim through class 0x46D, interface 43000.
    static NTSTATUS Create(ComponentContext *context, FimProcessor **processor);
    // A processor over a given IFim (not referenced; tests and fuzzers).
    explicit FimProcessor(IFim *fim) : m_Fim(fim) {}
    ~FimProcessor();

    NTSTATUS ProcessAcl(const UCHAR *payload, ULONG64 size) override;
    NTSTATUS ProcessChattr(const UCHAR *payload, ULONG64 size) override;
    NTSTATUS ProcessChmod(const UCHAR *payload, ULONG64 size) override;
    NTSTATUS ProcessChown(const UCHAR *payload, ULONG64 size) override;
    NTSTATUS ProcessClose(const UCHAR *payload, ULONG64 size) override;
    NTSTATUS ProcessCreate(const UCHAR *payload, ULONG64 size) override;
    NTSTATUS ProcessRename(const UCHAR *payload, ULONG64 size) override;
    NTSTATUS ProcessDelete(const UCHAR *payload, ULONG64 size) override;

private:
    struct Record;
    NTSTATUS FillOperationDetails(Record *record, USHORT operation, FimOperationDetails *details);
    NTSTATUS FillSecurityChange(Record *record, bool infer, ULONG oldMode, ULONG newMode, LONG aclType,
                                FimOperationDetails *details);
    void SubmitOperation(FimOperationDetails *details);

    IFim *m_Fim = nullptr;
    bool m_Owned = false;
};

// What the programs' class table gives the eBPF event source's row (bpf/events).
NTSTATUS CreateFimProcessor(ComponentContext *context, IFimProcessor **processor);
void DestroyFimProcessor(IFimProcessor *processor);
