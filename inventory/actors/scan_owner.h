#pragma once
// What a scan needs of its source's owner: whether the source runs now, and
// a private copy of the ruleset image to run.

#include "core/object.h"
#include "inventory/interpreter/vci_types.h"

namespace VCI {

inline constexpr ULONG IID_IScanOwner = 54002;

// Inventory sources.
enum : ULONG {
    VCI_SOURCE_RULESET = 0,
    VCI_SOURCE_CHANNEL_905 = 1,
    VCI_SOURCE_CHANNEL_1311 = 2,
};

struct RulesetData {
    ByteVector Image = MakeByteVector();
    ULONG Version = 0;
    bool Present = false;

    void Clear()
    {
        Image.clear();
        Version = 0;
        Present = false;
    }
};

class IScanOwner : public virtual IObject {
public:
    virtual bool IsEnabled() = 0;
    // The image is the caller's: the owner may replace its own meanwhile.
    virtual NTSTATUS GetRulesetData(RulesetData &data) = 0;

protected:
    ~IScanOwner() = default;
};

} // namespace VCI
