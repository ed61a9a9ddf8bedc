#include "runtime/text/string_table.h"

#include "runtime/base/pool.h"

void StringTable::Release(StringTable *table)
{
    for (STRING_TABLE_ENTRY &entry : table->m_Entries) {
        if (entry.Buffer != nullptr) {
            ExFreePoolWithTag(entry.Buffer, QV_TAG_STRING_TABLE);
            entry.Length = 0;
            entry.Buffer = nullptr;
        }
    }
}
