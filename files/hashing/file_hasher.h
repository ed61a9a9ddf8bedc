#pragma once
// FileHasher (class 0x4B1): MD5 and/or SHA-256 of an open file through
// PlainHash, handed out as digest blobs (tag 34, freed by the receiver).
// Stateless per call: several threads may hash through one instance once its
// algorithms are added.

#include "core/object.h"
#include "runtime/base/hash_services.h"

inline constexpr ULONG CLID_FileHasher = 0x4B1;
inline constexpr ULONG IID_IFileHasher = 52001;

class IFileHasher : public virtual IObject {
public:
    // Reads from the descriptor's current position up to size bytes (the
    // whole file when it is shorter). An output may be null; a blob of a
    // configured algorithm that was not asked for is dropped.
    virtual NTSTATUS ComputeHash(int fd, PSIZED_BUFFER *sha256, PSIZED_BUFFER *md5, ULONG64 size) = 0;
    // 1 (MD5) or 3 (SHA-256); 0xC0000001 for anything else.
    virtual NTSTATUS AddHashAlgorithm(ULONG hashType) = 0;

protected:
    ~IFileHasher() = default;
};

// Two slots filled in order, never emptied; the cache keeps its own copy.
struct HashTypeSlots {
    ULONG m_Types[2] = {0, 0};

    NTSTATUS Add(ULONG hashType);
    bool Has(ULONG hashType) const { return m_Types[0] == hashType || m_Types[1] == hashType; }
    bool IsEmpty() const { return m_Types[0] == 0; }
};

class FileHasher : public ObjectBase, public IFileHasher {
public:
    explicit FileHasher(ComponentContext *context) : ObjectBase(context) {}
    ~FileHasher() override = default;

    NTSTATUS Initialize();

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS ComputeHash(int fd, PSIZED_BUFFER *sha256, PSIZED_BUFFER *md5, ULONG64 size) override;
    NTSTATUS AddHashAlgorithm(ULONG hashType) override;

    const HashTypeSlots &Slots() const { return m_Slots; }

private:
    HashTypeSlots m_Slots;
};
