#pragma once
// One entry of the scan's error log, its text form, and the capped log.

#include <map>

#include "inventory/interpreter/vci_types.h"

namespace VCI {

struct InstructionRecord;

// What ErrorValue is: a status, an exception code or an errno.
enum : USHORT {
    VCI_ERROR_TYPE_STATUS = 1,
    VCI_ERROR_TYPE_EXCEPTION = 5,
    VCI_ERROR_TYPE_ERRNO = 6,
};

// Recording sites of the core.
enum : USHORT {
    VCI_FUNC_EXECUTE_INSTRUCTION = 26,
    VCI_FUNC_EXECUTE_NEXT = 30,
};

using ErrorDetails =
    std::map<VciWString, VciWString, std::less<VciWString>, PoolTagAllocator<std::pair<const VciWString, VciWString>>>;

inline ErrorDetails MakeErrorDetails()
{
    return ErrorDetails(PoolTagAllocator<std::pair<const VciWString, VciWString>>(QV_TAG_VCI_MAP));
}

struct VciErrorRecord {
    VciErrorRecord(ULONG64 entityId, USHORT errorType, LONG64 errorValue, LONG instructionOffset, USHORT commandCode,
                   VciWString &path, USHORT vciFunc, const ErrorDetails &details);

    ULONG64 EntityId;
    USHORT ErrorType;
    LONG64 ErrorValue;
    LONG InstructionOffset;
    USHORT CommandCode;
    VciWString PathDetails;
    USHORT VCIFunc;
    ErrorDetails Details;
};

// Appends the record's text form; may throw std::bad_alloc part-way.
void FormatVciErrorRecord(VciWString &text, const VciErrorRecord &record);

class LogStream {
public:
    // Text beyond this many bytes makes the log full.
    static constexpr size_t kFullBytes = 60000;

    void AppendError(ULONG64 entityId, USHORT errorType, ULONG errorValue, VciWString path, USHORT vciFunc,
                     const InstructionRecord *record, const ErrorDetails &details);
    void AppendError(ULONG64 entityId, USHORT errorType, ULONG errorValue, USHORT vciFunc,
                     const InstructionRecord *record);
    void AppendLogStream(const VciErrorRecord &record) noexcept;
    bool IsLogFull() const noexcept;

    const VciWString &Text() const { return m_Text; }
    bool IsFull() const { return m_Full; }

private:
    VciWString m_Text;
    bool m_Full = false;
};

} // namespace VCI
