// systemctl's output, cut into lines, through the systemd probe's parser
// for a property the input names in its first line; then the exit.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "inventory/collectors/command_probes.h"
#include "inventory/collectors/line_capture.h"
#include "inventory/interpreter/vci_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t newline = input.find('\n');
    const std::string property = newline == std::string::npos ? "Wants" : input.substr(0, newline);
    const std::string output = newline == std::string::npos ? input : input.substr(newline + 1);
    VCI::ProbeParameterMap parameters = VCI::MakeProbeParameterMap();
    parameters.insert_or_assign(USHORT{0}, VCI::WidenAscii("a.service"));
    parameters.insert_or_assign(USHORT{1}, VCI::WidenAscii(property));
    VCI::SystemctlCollector collector(parameters);
    try {
        VCI::OutputLineSplitter splitter(
            [&](size_t count, const char *bytes) { return collector.OnOutputLine(count, bytes); });
        if (NT_SUCCESS(splitter(output.size(), output.data()))) {
            collector.OnCommandExit(static_cast<int>(size % 3));
        }
    } catch (const VCI::Exception &) {
        // 41 (a value part not UTF-8) or 36 (a property not convertible).
    }
    if (collector.m_Items.size() > 101) {
        abort();
    }
    for (const VCI::SystemdPropertyItem &item : collector.m_Items) {
        if (!item.Property || (!item.Unit && !item.Value)) {
            abort();
        }
    }
    return 0;
}
