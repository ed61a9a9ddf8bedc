#pragma once
// FileType (class 0x411): a one-byte type code and a 16-bit subtype from a
// file's first bytes and its full size, by fixed byte patterns in three
// stages (anchored formats over the whole buffer, header words within the
// first 1024 bytes, the tar magic) and format checks that confirm or correct
// the pattern's answer. Reads only the caller's buffer; never allocates.
// FileTypeToEventId (class 0x47F): the file event of a type code, whether
// files of the type are hashed, and its category.

#include "core/object.h"

inline constexpr ULONG CLID_FileType = 0x411;
inline constexpr ULONG IID_IFileType = 20000;
inline constexpr ULONG CLID_FileTypeToEventId = 0x47F;
inline constexpr ULONG IID_IFileTypeToEventId = 20001;

// Type codes the sensor itself names.
inline constexpr UCHAR FILE_TYPE_UNKNOWN = 0;
inline constexpr UCHAR FILE_TYPE_PE = 1;
inline constexpr UCHAR FILE_TYPE_OLE = 3;
inline constexpr UCHAR FILE_TYPE_ZIP = 5;
inline constexpr UCHAR FILE_TYPE_ELF = 25;
inline constexpr UCHAR FILE_TYPE_SCRIPT = 22;
inline constexpr UCHAR FILE_TYPE_SERVER_PAGE = 48;
// DetermineTypeForMode's modes.
inline constexpr UCHAR FILE_TYPE_MODE_PACKER = 25;
inline constexpr UCHAR FILE_TYPE_MODE_SERVER_PAGE = 48;
inline constexpr UCHAR FILE_TYPE_MODE_BINARY = 80;

class IFileType : public virtual IObject {
public:
    virtual UCHAR DetermineType(const UCHAR *buffer, ULONG length, ULONG64 fileSize, USHORT *subtype) = 0;
    virtual UCHAR DetermineTypeForMode(const UCHAR *buffer, ULONG length, ULONG64 fileSize, UCHAR mode,
                                       USHORT *subtype) = 0;

protected:
    ~IFileType() = default;
};

class IFileTypeToEventId : public virtual IObject {
public:
    // 0 with every given output 0 for a type without a row.
    virtual ULONG GetEventIdForFileType(UCHAR type, UCHAR *hash, UCHAR *flag2, UCHAR *flag3, UCHAR *flag4,
                                        ULONG *reportedType, ULONG *category) = 0;

protected:
    ~IFileTypeToEventId() = default;
};

// The analysis itself, for callers without a component.
UCHAR DetermineFileType(const UCHAR *buffer, ULONG length, ULONG64 fileSize, USHORT *subtype);
UCHAR DetermineFileTypeForMode(const UCHAR *buffer, ULONG length, ULONG64 fileSize, UCHAR mode, USHORT *subtype);
ULONG FileTypeEventId(UCHAR type, UCHAR *hash, UCHAR *flag2, UCHAR *flag3, UCHAR *flag4, ULONG *reportedType,
                      ULONG *category);

// PE header and section checks: the status, and a level from 0 (header
// invalid) to 4 (valid); 1 and 3 mean cut off by the buffer's end.
NTSTATUS ValidatePeImage(const UCHAR *buffer, ULONG length, ULONG *level);

class FileType : public ObjectBase, public IFileType {
public:
    explicit FileType(ComponentContext *context) : ObjectBase(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    UCHAR DetermineType(const UCHAR *buffer, ULONG length, ULONG64 fileSize, USHORT *subtype) override
    {
        return DetermineFileType(buffer, length, fileSize, subtype);
    }
    UCHAR DetermineTypeForMode(const UCHAR *buffer, ULONG length, ULONG64 fileSize, UCHAR mode,
                               USHORT *subtype) override
    {
        return DetermineFileTypeForMode(buffer, length, fileSize, mode, subtype);
    }
};

class FileTypeToEventId : public ObjectBase, public IFileTypeToEventId {
public:
    explicit FileTypeToEventId(ComponentContext *context) : ObjectBase(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    ULONG GetEventIdForFileType(UCHAR type, UCHAR *hash, UCHAR *flag2, UCHAR *flag3, UCHAR *flag4, ULONG *reportedType,
                                ULONG *category) override
    {
        return FileTypeEventId(type, hash, flag2, flag3, flag4, reportedType, category);
    }
};
