#pragma once
// Context collections of the flow helper's metrics for the tests and the
// fuzzer: a metrics list of a given format whose label 0 holds metric
// collections, each with its name, accum and value labels (any of them may
// be missing or of another kind).

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context_collection.h"
#include "network/visibility/flow_metrics.h"
#include "runtime/base/referenced.h"

namespace flow_testing {

class FakeCollection final : public IContextCollection {
public:
    explicit FakeCollection(ULONG64 formatId) : m_FormatId(formatId) {}
    ~FakeCollection()
    {
        for (auto &[label, elements] : m_Labels) {
            for (CC_ELEMENT &element : elements) {
                if (element.Kind == CcElementUnicodeString && element.String != nullptr) {
                    ReferencedUnicodeString::Release(element.String);
                }
            }
        }
    }
    FakeCollection(const FakeCollection &) = delete;
    FakeCollection &operator=(const FakeCollection &) = delete;

    void Add(USHORT label, CC_ELEMENT element) { m_Labels[label].push_back(element); }
    void AddText(USHORT label, const std::u16string &text)
    {
        UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2 + 2),
                              const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.c_str()))};
        ReferencedUnicodeString *block = nullptr;
        if (NT_SUCCESS(ReferencedUnicodeString::CreateVariant(&string, 0, 51, &block))) {
            CC_ELEMENT element{};
            element.String = block;
            element.Kind = CcElementUnicodeString;
            Add(label, element);
        }
    }
    void AddNumber(USHORT label, UCHAR kind, ULONG64 value)
    {
        CC_ELEMENT element{};
        element.Value = value;
        element.Kind = kind;
        Add(label, element);
    }
    void AddCollection(USHORT label, FakeCollection *child)
    {
        CC_ELEMENT element{};
        element.Collection = child;
        element.Kind = CcElementCollection;
        Add(label, element);
    }

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    IContextCollectionFormat *GetFormat() override { return nullptr; }
    NTSTATUS GetElement(USHORT label, ULONG index, CC_ELEMENT *element) override
    {
        const auto found = m_Labels.find(label);
        if (found == m_Labels.end() || index >= found->second.size()) {
            return static_cast<NTSTATUS>(0xC0000225u);
        }
        *element = found->second[index];
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFieldElementAt(USHORT fieldId, ULONG index, CC_ELEMENT *element) override
    {
        return GetElement(fieldId, index, element);
    }
    NTSTATUS GetElementByLabelOrFieldId(USHORT label, ULONG index, CC_ELEMENT *element) override
    {
        return GetElement(label, index, element);
    }
    NTSTATUS GetElementCount(USHORT label, ULONG *count) override
    {
        const auto found = m_Labels.find(label);
        *count = found == m_Labels.end() ? 0 : static_cast<ULONG>(found->second.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetElementCountByLabelOrFieldId(USHORT label, ULONG *count) override
    {
        return GetElementCount(label, count);
    }
    NTSTATUS GetLabelAttribute(USHORT, USHORT *attribute) override
    {
        *attribute = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS Serialize(UCHAR *, ULONG, ULONG *) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS Reserved9(ULONG64 *) override { return STATUS_NOT_SUPPORTED; }
    BOOLEAN FulfillsInterface(ComponentContext *, ULONG64) override { return FALSE; }
    ULONG64 GetFormatId() override { return m_FormatId; }

private:
    ULONG64 m_FormatId;
    std::map<USHORT, std::vector<CC_ELEMENT>> m_Labels;
};

// A list and the metric collections it holds.
struct MetricsList {
    std::unique_ptr<FakeCollection> List;
    std::vector<std::unique_ptr<FakeCollection>> Metrics;

    explicit MetricsList(ULONG64 formatId) : List(std::make_unique<FakeCollection>(formatId)) {}
    FakeCollection *AddMetric()
    {
        Metrics.push_back(std::make_unique<FakeCollection>(FLOW_METRIC_FORMAT));
        List->AddCollection(0, Metrics.back().get());
        return Metrics.back().get();
    }
    void AddMetric(const std::u16string &name, bool accumulate, ULONG64 value)
    {
        FakeCollection *metric = AddMetric();
        metric->AddText(0, name);
        metric->AddNumber(1, CcElementUInt8, accumulate ? 1 : 0);
        metric->AddNumber(2, CcElementUInt64, value);
    }
};

} // namespace flow_testing
