#pragma once
// The situational model's query interfaces for the components below it:
// the attribute query of one collection by key (ISmQuery, answered by the
// model of the caller's context, class 0x47E), the configured queries by id
// (ISituationalModel), the rows they fill (IResultSet, class 0x3F4), and the
// UidState interface the configuration hands over (core/uid_state.h).

#include "core/object.h"
#include "core/uid_state.h"

inline constexpr ULONG CLID_SituationalModel = 0x800003ED;
inline constexpr ULONG IID_ISituationalModel = 2001;
inline constexpr ULONG CLID_SmQuery = 0x47E;
inline constexpr ULONG IID_ISmQuery = 2005;
inline constexpr ULONG CLID_ResultSet = 0x3F4;
inline constexpr ULONG IID_IResultSet = 2003;

// A 16-byte collection or attribute identifier, in storage order.
struct SM_ID {
    UCHAR Bytes[16];
};

class IResultSet : public virtual IObject {
public:
    virtual ULONG GetRowCount() = 0;
    virtual ULONG GetColumnCount() = 0;
    virtual NTSTATUS SetCurrentRow(ULONG row) = 0;
    // The value of a column of the current row; the pointer stays valid while
    // the result set lives.
    virtual NTSTATUS GetAttribute(ULONG column, const void **value, ULONG *length) = 0;

protected:
    ~IResultSet() = default;
};

// A value of a SimpleQueryValues answer, copied into the caller's buffer:
// Length is the value's own length (0 when the record holds none), of which
// at most Capacity bytes are copied.
struct SM_VALUE_COPY {
    void *Buffer;
    ULONG Capacity;
    ULONG Length;
};

class ISmQuery : public virtual IObject {
public:
    // One column per requested attribute, in request order; a key that
    // matches no record gives success and no row.
    virtual NTSTATUS SimpleQuery(const SM_ID *collectionId, ULONG attributeCount, const SM_ID *attributeIds,
                                 const void *key, ULONG keyLength, IResultSet *resultSet) = 0;
    // SimpleQuery for a caller that wants the values of the row, not a
    // result set: the statuses and messages are SimpleQuery's, *rows and
    // *columns what its result set would count, and values (one per
    // attribute) the row's when there is one. The tag collection attribute
    // is refused with STATUS_NOT_SUPPORTED, as its value is an object.
    virtual NTSTATUS SimpleQueryValues(const SM_ID *collectionId, ULONG attributeCount, const SM_ID *attributeIds,
                                       const void *key, ULONG keyLength, SM_VALUE_COPY *values, ULONG *rows,
                                       ULONG *columns) = 0;

protected:
    ~ISmQuery() = default;
};

// A query parameter: the bytes of its value.
struct SM_PARAMETER {
    const void *Data;
    ULONG Length;
};

class ISituationalModel : public virtual IObject {
public:
    virtual NTSTATUS QueryById(const USHORT *queryId, ULONG parameterCount, const SM_PARAMETER *parameters,
                               ULONG reserved, IResultSet *resultSet) = 0;

protected:
    ~ISituationalModel() = default;
};
