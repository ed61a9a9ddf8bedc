#pragma once
// What the probes that read the host share: the log and the calling
// instruction, and the storing of their items as one object.

#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/error_record.h"
#include "inventory/interpreter/interpreter.h"

namespace VCI {

enum : USHORT {
    OBJECT_TYPE_UNAME = 7,
    OBJECT_TYPE_SYSCTL = 8,
    OBJECT_TYPE_PROCESS = 9,
    OBJECT_TYPE_PARTITION = 11,
    OBJECT_TYPE_PROCESS_EXTENDED = 21,
    OBJECT_TYPE_ENVIRONMENT = 23,
};

inline constexpr USHORT VCI_FUNC_PROBE_COLLECT = 58;

class HostProbe : public IProbe {
public:
    explicit HostProbe(LogStream &log) : m_Log(log) {}
    void SetInstruction(const InstructionRecord *record) override { m_Record = record; }

protected:
    // An object of the type holding the items in their order, under the
    // slot (the slot's earlier object is destroyed).
    template <class Item>
    static void StoreItems(HandlerContext &caches, ULONG slot, USHORT type, bool succeeded, VciVector<Item> &items)
    {
        Object object;
        object.SetType(type);
        object.SetStatus(succeeded ? 1 : 0);
        object.Resize(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            object.Item(i) = std::move(items[i]);
        }
        items.clear();
        caches.StoreObject(slot, std::move(object));
    }

    LogStream &m_Log;
    const InstructionRecord *m_Record = nullptr;
};

} // namespace VCI
