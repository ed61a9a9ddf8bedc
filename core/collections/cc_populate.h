#pragma once
// CcPopulateCollection (class 1099), the one class of context collection:
// filled through IPopulateCollection, then completed and read through
// IContextCollection. Built by one thread; once completed it is never
// changed and any number of threads may read it.

#include <atomic>

#include "core/collections/cc_elements.h"
#include "core/collections/cc_interfaces.h"

// What a collection keeps of each label of its format: the answers of the
// format's label getters.
struct CcKeptLabel {
    ULONG64 FormatValue;   // GetLabelFormat's value (0 where it writes none)
    NTSTATUS FormatStatus; // of GetLabelFormat
    NTSTATUS WinTypeStatus;
    USHORT WinType;
    USHORT FormatKind;
    USHORT Cardinality;
    USHORT Attribute;
};

// The count records a format made by this library's factory keeps of its
// label getters' answers (they live as long as the format); null for any
// other implementation of the interface or a count other than the format's.
const CcKeptLabel *CcKeptFormatLabels(IContextCollectionFormat *format, USHORT count);
// The same, with the format's label records (their field ids) in configs
// where it answers, else null there too.
struct CcLabelConfig;
const CcKeptLabel *CcKeptFormatLabels(IContextCollectionFormat *format, USHORT count, const CcLabelConfig **configs);

class CcPopulateCollection final : public virtual SharedObjectBase,
                                   public IPopulateCollection,
                                   public IContextCollection {
public:
    // Keeps no component context: GetContext gives null.
    explicit CcPopulateCollection(ComponentContext *context);
    ~CcPopulateCollection() override;
    // A collection in one pool block (tag index QV_TAG_OBJECT) with room
    // after the object for the label records of a format of up to labels
    // labels and for blocks element blocks (see UseRoomBlock), so that a
    // collection whose shape its builder knows takes no further allocation
    // for them; null when the pool refuses.
    static CcPopulateCollection *CreateWithRoom(ComponentContext *context, USHORT labels, USHORT blocks);

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // IPopulateCollection
    NTSTATUS SetFormat(IContextCollectionFormat *format) override;
    NTSTATUS InitializeFromCollection(ComponentContext *ctx, IContextCollection *source) override;
    NTSTATUS GetFormat(IContextCollectionFormat **slot) override;
    NTSTATUS AppendElement(USHORT label, const CC_ELEMENT *element) override;
    NTSTATUS AppendElementValue(ComponentContext *ctx, USHORT label, const void *value) override;
    NTSTATUS AppendElementByFieldId(USHORT fieldId, const CC_ELEMENT *element) override;
    NTSTATUS AppendToInterfaceLabel(ComponentContext *ctx, USHORT label, IContextCollection *collection) override;
    NTSTATUS RemoveElements(USHORT labelOrFieldId) override;
    NTSTATUS AppendElementWinType(ComponentContext *ctx, USHORT winType, USHORT label, const void *value) override;
    NTSTATUS Reserved10() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS CollectionCompleted(IContextCollection **collection) override;
    NTSTATUS ComputeCurrentSerializedSize(ULONG *size) override;
    // AppendElement taking over the caller's reference of a reference
    // element instead of one of its own: on success the collection holds
    // it, on failure the caller still does.
    NTSTATUS AppendElementAdopting(USHORT label, const CC_ELEMENT *element);
    // AppendElementAdopting of count elements in order, stopping at the
    // first failure with that call's status and traces; *adopted: how many
    // the collection took. The label's own checks are read once.
    NTSTATUS AppendElementsAdopting(USHORT label, const CC_ELEMENT *elements, ULONG count, ULONG *adopted);
    // AppendElement of a scalar element, without asking again what the
    // label's kept answers already say: where they show the element passes
    // every check, it is stored; otherwise that call.
    NTSTATUS AppendScalar(USHORT label, const CC_ELEMENT *element);
    // AppendElementWinType(ctx, winType, label, value), its scalar win
    // types stored through AppendScalar.
    NTSTATUS AppendScalarWinType(ComponentContext *ctx, USHORT winType, USHORT label, const void *value);
    // CollectionCompleted handing over the caller's reference rather than
    // taking another: on success *collection holds it and the caller none,
    // on failure the caller still does.
    NTSTATUS CompleteHandingOver(IContextCollection **collection);
    // Gives a label that is not single and holds no element storage yet its
    // first element block from the object's room, while room is left;
    // otherwise nothing. Elements, checks and traces stay as they are.
    void UseRoomBlock(USHORT label);
    // Makes a completed collection that nobody else holds a populate
    // object of its format again: every element released, no label
    // populated. FALSE, changing nothing, where it is not completed or
    // holds lent blocks.
    BOOLEAN EmptyForReuse();

    // IContextCollection
    IContextCollectionFormat *GetFormat() override { return m_Format; }
    NTSTATUS GetElement(USHORT label, ULONG index, CC_ELEMENT *element) override;
    NTSTATUS GetFieldElementAt(USHORT fieldId, ULONG index, CC_ELEMENT *element) override;
    NTSTATUS GetElementByLabelOrFieldId(USHORT labelOrFieldId, ULONG index, CC_ELEMENT *element) override;
    NTSTATUS GetElementCount(USHORT label, ULONG *count) override;
    NTSTATUS GetElementCountByLabelOrFieldId(USHORT labelOrFieldId, ULONG *count) override;
    NTSTATUS GetLabelAttribute(USHORT label, USHORT *attribute) override;
    NTSTATUS Serialize(UCHAR *buffer, ULONG length, ULONG *size) override;
    NTSTATUS Reserved9(ULONG64 *output) override;
    BOOLEAN FulfillsInterface(ComponentContext *context, ULONG64 interfaceId) override;
    ULONG64 GetFormatId() override;

    BOOLEAN IsCompleted() const { return m_Completed; }
    // The serializer's memo of this completed collection's body size, valid
    // at any nesting depth up to the one it was measured at.
    BOOLEAN GetCachedBodySize(ULONG depth, ULONG *size) const;
    void CacheBodySize(ULONG depth, ULONG size) const;
    // The buffer of a label, for tests of the storage rules; null without a format.
    const CC_LABEL_ELEMENT_BUFFER *LabelBuffer(USHORT label) const;

private:
    bool IsWritable() const;
    // The destructor's releases and frees of the labels where UseRoomBlock
    // lent blocks: those are read, then left to the room.
    void ReleaseLabelsLent();
    UCHAR *Room() { return reinterpret_cast<UCHAR *>(this) + sizeof(CcPopulateCollection); }
    static size_t RoomLabelBytes(USHORT labels)
    {
        return size_t{labels} * (sizeof(CC_LABEL_ELEMENT_BUFFER) + sizeof(CcKeptLabel));
    }
    static constexpr USHORT kNoWinType = 0xFFFF;
    bool ScalarFits(USHORT label, USHORT winType, UCHAR kind) const;
    // AppendElement's checks and store, without taking a reference.
    NTSTATUS StoreElement(USHORT label, const CC_ELEMENT *element);
    // Adds a checked element to the label's buffer, tracing a failure.
    NTSTATUS AddToLabel(USHORT label, const CC_ELEMENT *element);
    // Label or field id to a label index, by the format's kind.
    NTSTATUS ResolveLabel(USHORT labelOrFieldId, USHORT *label);
    void ReleaseLabelValues(CC_LABEL_ELEMENT_BUFFER *buffer);
    // A recycled collection keeps the string and buffer blocks only it held,
    // one per single label, and the next conversion copies that label's
    // value into its block where it fits: the road converts every event
    // anew, its values mostly the same length.
    bool KeepSpareValue(USHORT label, const CC_LABEL_ELEMENT_BUFFER *buffer);
    bool TakeSpareValue(USHORT label, UCHAR kind, ULONG bytes, void **block);
    void ReleaseSpareValues();
    // The format's answers for a label: kept ones within the label count,
    // the format's own beyond it.
    NTSTATUS LabelWinType(USHORT label, USHORT *winType);
    NTSTATUS LabelFormat(USHORT label, CC_LABEL_FORMAT *format);

    // What every append asks of its label, read from the (immutable) format
    // once when it is set.
    using LabelInfo = CcKeptLabel;
    // Formats of up to this many labels keep their buffers in the object.
    static constexpr USHORT kInlineLabels = 4;

    CC_LABEL_ELEMENT_BUFFER *m_LabelBuffers; // one per label: inline or QV_TAG_CC_LABEL_BUFFERS
    const LabelInfo *m_LabelInfo;            // one per label: the format's own, or beside the buffers
    IContextCollectionFormat *m_Format;
    USHORT m_LabelCount; // of m_LabelBuffers
    BOOLEAN m_Completed;
    BOOLEAN m_EventFormat;
    // The room after the object (CreateWithRoom): label records for formats
    // of up to m_RoomLabels labels, then m_RoomBlocks element blocks, of
    // which m_RoomBlocksUsed are given out. All 0 for a plain object.
    UCHAR m_RoomLabels;
    UCHAR m_RoomBlocks;
    UCHAR m_RoomBlocksUsed;
    ULONG64 m_FormatId; // 0 until the format is set
    CC_LABEL_ELEMENT_BUFFER m_InlineBuffers[kInlineLabels];
    LabelInfo m_InlineInfo[kInlineLabels];
    // (size << 32) | (depth + 1) of the body, 0 until measured; readers on
    // any thread, so atomic.
    mutable std::atomic<ULONG64> m_BodySize{0};
    struct SpareValue {
        void *Block; // ReferencedUnicodeString or ReferencedSizedBuffer, its one reference ours
        USHORT Label;
        UCHAR Kind;
    };
    static constexpr UCHAR kSpareValues = 16;
    SpareValue m_Spares[kSpareValues]{};
    UCHAR m_SpareCount = 0;
};

// The class-table factory of class 1099.
NTSTATUS CreateCcPopulateCollection(ComponentContext *context, IObject **object);
