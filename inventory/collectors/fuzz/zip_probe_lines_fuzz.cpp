// The inspector's output, cut into lines, through the zip probe's protocol
// states, with or without a capture pattern (first byte), then the exit:
// entries never exceed the announced count or the limits.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "inventory/collectors/command_probes.h"
#include "inventory/collectors/line_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    VCI::ProbeParameterMap parameters = VCI::MakeProbeParameterMap();
    VCI::Variable path;
    path.SetType(VCI::VARIABLE_TYPE_STRING);
    path.AppendString(VCI::WidenAscii("/srv/a.zip"));
    parameters.insert_or_assign(USHORT{0}, path);
    parameters.insert_or_assign(USHORT{2}, VCI::WidenAscii(".*"));
    const bool captures = (data[0] & 1) != 0;
    if (captures) {
        parameters.insert_or_assign(USHORT{3}, VCI::WidenAscii("x"));
    }
    VCI::ZipCollector collector(parameters);
    {
        VCI::OutputLineSplitter splitter(
            [&](size_t count, const char *bytes) { return collector.OnOutputLine(count, bytes); });
        splitter(size - 1, reinterpret_cast<const char *>(data + 1));
    }
    const NTSTATUS exit = collector.OnCommandExit(0);
    if (collector.m_Items.size() > 10000 || collector.m_Items.size() > collector.m_Parser.AnnouncedEntries()) {
        abort();
    }
    if (exit == STATUS_SUCCESS && collector.m_Items.size() != collector.m_Parser.AnnouncedEntries()) {
        abort();
    }
    for (const VCI::ZipEntryItem &item : collector.m_Items) {
        if (item.CapturedContent.has_value() != captures ||
            (item.CapturedContent && item.CapturedContent->size() > 100)) {
            abort();
        }
    }
    return 0;
}
