// The readers of a helper run's outputs: record and reply lengths, the digest,
// the library's statuses, classes, the FPM block and the test-sample override,
// and the tag tables.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "response/analysis/job_outputs.h"

namespace {

constexpr UCHAR kDigest[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

JobExpectations Job(ULONG flags)
{
    JobExpectations job{};
    job.Path = "/tmp/target";
    job.Flags = flags;
    memcpy(job.ExpectedDigest, kDigest, sizeof(kDigest));
    job.TargetSize = 0x100000123;
    job.ForcedVerdictClass = -1;
    job.ForcedDisposition = 255;
    return job;
}

PredictionRecord GoodRecord()
{
    PredictionRecord record{};
    record.Verdict.Class = 3;
    record.Verdict.Value = 0.5f;
    record.Pup.Class = 1;
    record.Pup.Value = 0.25f;
    record.ModelVersion = 7;
    memcpy(record.Sha256, kDigest, sizeof(kDigest));
    record.FpmStatus = 0;
    record.Fpm = {9, 4, 6, 5, 2};
    return record;
}

std::unique_ptr<JobOutputs> Outputs()
{
    auto out = std::make_unique<JobOutputs>();
    memset(out.get(), 0, sizeof(*out));
    return out;
}

NTSTATUS Read(const JobExpectations &job, const PredictionRecord &record, JobOutputs *out, size_t length = 120)
{
    std::string bytes(reinterpret_cast<const char *>(&record), sizeof(record));
    bytes.resize(length, '\0');
    return ReadPredictionOutput(job, bytes.data(), bytes.size(), out);
}

TEST(JobOutputsTest, RecordLengthMustBe120)
{
    for (size_t length : {size_t{0}, size_t{1}, size_t{119}, size_t{121}, size_t{4096}}) {
        auto out = Outputs();
        NTSTATUS expected = length == 0 ? STATUS_NO_DATA_DETECTED : STATUS_INVALID_BUFFER_SIZE;
        EXPECT_EQ(Read(Job(SA_FLAG_PREDICTION), GoodRecord(), out.get(), length), expected) << length;
        EXPECT_EQ(out->ResultFlags, 0u);
    }
}

TEST(JobOutputsTest, GoodRecordGivesValuesAndSizeWord)
{
    auto out = Outputs();
    ASSERT_EQ(Read(Job(SA_FLAG_PREDICTION), GoodRecord(), out.get()), STATUS_SUCCESS);
    EXPECT_EQ(out->ResultFlags, SA_FLAG_PREDICTION);
    EXPECT_EQ(out->VerdictValue, 4);
    EXPECT_EQ(out->SecondClassValue, 5);
    EXPECT_EQ(out->DecisionValue, 0x8000000000000000ull);
    EXPECT_EQ(out->SecondDecisionValue, 0x4000000000000000ull);
    EXPECT_EQ(out->ModelVersion, 7u);
    EXPECT_EQ(out->SizeAndStatus, 0x123ull);
}

TEST(JobOutputsTest, ClassesMapThroughTheTable)
{
    const UCHAR expected[7] = {0, 5, 6, 4, 1, 2, 3};
    for (int32_t cls = 0; cls <= 6; ++cls) {
        auto out = Outputs();
        PredictionRecord record = GoodRecord();
        record.Verdict.Class = cls;
        ASSERT_EQ(Read(Job(SA_FLAG_PREDICTION), record, out.get()), STATUS_SUCCESS);
        EXPECT_EQ(out->VerdictValue, expected[cls]);
    }
}

struct RecordFault {
    const char *Name;
    void (*Change)(PredictionRecord *);
    NTSTATUS Status;
};

TEST(JobOutputsTest, FaultyRecordsAreRefused)
{
    const RecordFault faults[] = {
        {"digest", [](PredictionRecord *r) { r->Sha256[31] ^= 1; }, STATUS_DIGEST_MISMATCH},
        {"status1", [](PredictionRecord *r) { r->Status = 1; }, STATUS_INVALID_PARAMETER},
        {"status2", [](PredictionRecord *r) { r->Status = 2; }, STATUS_INTERNAL_ERROR},
        {"status7", [](PredictionRecord *r) { r->Status = 7; }, STATUS_INVALID_BUFFER_SIZE},
        {"status8", [](PredictionRecord *r) { r->Status = 8; }, QV_NTSTATUS(0xC000003F)},
        {"status9", [](PredictionRecord *r) { r->Status = 9; }, QV_NTSTATUS(0xC000090B)},
        {"status10", [](PredictionRecord *r) { r->Status = 10; }, QV_NTSTATUS(0xC0000095)},
        {"status11", [](PredictionRecord *r) { r->Status = 11; }, QV_NTSTATUS(0xC0150026)},
        {"status3", [](PredictionRecord *r) { r->Status = 3; }, STATUS_UNSUCCESSFUL},
        {"verdict7", [](PredictionRecord *r) { r->Verdict.Class = 7; }, STATUS_UNSUCCESSFUL},
        {"verdictNegative", [](PredictionRecord *r) { r->Verdict.Class = -1; }, STATUS_UNSUCCESSFUL},
        {"second9", [](PredictionRecord *r) { r->Pup.Class = 9; }, STATUS_UNSUCCESSFUL},
    };
    for (const RecordFault &fault : faults) {
        auto out = Outputs();
        PredictionRecord record = GoodRecord();
        fault.Change(&record);
        EXPECT_EQ(Read(Job(SA_FLAG_PREDICTION | SA_FLAG_FPM), record, out.get()), fault.Status) << fault.Name;
        EXPECT_EQ(out->ResultFlags & (SA_FLAG_PREDICTION | SA_FLAG_FPM), 0u) << fault.Name;
    }
}

TEST(JobOutputsTest, FpmBlockIsValidOnlyWhenEvaluatedOrNotEligible)
{
    struct Case {
        int32_t Status;
        bool Valid;
    };
    for (Case test : {Case{0, true}, Case{-2, true}, Case{-1, false}, Case{8, false}, Case{-3, false}}) {
        auto out = Outputs();
        PredictionRecord record = GoodRecord();
        record.FpmStatus = test.Status;
        ASSERT_EQ(Read(Job(SA_FLAG_PREDICTION | SA_FLAG_FPM), record, out.get()), STATUS_SUCCESS);
        EXPECT_EQ((out->ResultFlags & SA_FLAG_FPM) != 0, test.Valid) << test.Status;
        if (test.Valid) {
            EXPECT_EQ(out->Fpm.ProductionRuleIndex, 4u);
            EXPECT_EQ(out->Fpm.ProductionDisposition, 6u);
        }
    }
    // Without the FPM flag the block is not taken.
    auto out = Outputs();
    ASSERT_EQ(Read(Job(SA_FLAG_PREDICTION), GoodRecord(), out.get()), STATUS_SUCCESS);
    EXPECT_EQ(out->ResultFlags, SA_FLAG_PREDICTION);
}

TEST(JobOutputsTest, TestSampleOverrideForcesVerdictAndDisposition)
{
    JobExpectations job = Job(SA_FLAG_PREDICTION | SA_FLAG_FPM);
    job.ForcedVerdictClass = 5;
    job.ForcedDisposition = 1;
    PredictionRecord record = GoodRecord();
    record.FpmStatus = PREDICT_FPM_NOT_ELIGIBLE;
    record.Fpm = {PREDICT_NO_RULE, PREDICT_NO_RULE, 0, PREDICT_NO_RULE, 0};
    auto out = Outputs();
    ASSERT_EQ(Read(job, record, out.get()), STATUS_SUCCESS);
    EXPECT_EQ(out->VerdictValue, 2);
    EXPECT_EQ(out->Fpm.RulesVersion, 0u);
    EXPECT_EQ(out->Fpm.ProductionRuleIndex, 0u);
    EXPECT_EQ(out->Fpm.ProductionDisposition, 1u);
}

TEST(JobOutputsTest, RulesVersionJobTakesReportedVersion)
{
    JobExpectations job = Job(0);
    job.RulesVersionJob = true;
    PredictionRecord record{};
    record.Status = PREDICT_STATUS_RULES_VERSION;
    record.FpmStatus = PREDICT_FPM_RULES_VERSION;
    record.Fpm.RulesVersion = 0x55;
    auto out = Outputs();
    ASSERT_EQ(Read(job, record, out.get()), STATUS_SUCCESS);
    EXPECT_TRUE(out->RulesVersionReported);
    EXPECT_EQ(out->ReportedRulesVersion, 0x55u);

    record.FpmStatus = 0;
    out = Outputs();
    ASSERT_EQ(Read(job, record, out.get()), STATUS_SUCCESS);
    EXPECT_FALSE(out->RulesVersionReported);
}

std::string IndicatorReply(uint32_t status, uint32_t count, uint32_t high, const std::vector<uint16_t> &indicators)
{
    StaticIndicatorsHeader header{};
    header.Status = status;
    header.Version = 0x10002;
    header.Count = count;
    header.Reserved = high;
    std::string bytes(reinterpret_cast<const char *>(&header), sizeof(header));
    bytes.append(reinterpret_cast<const char *>(indicators.data()), indicators.size() * 2);
    return bytes;
}

TEST(JobOutputsTest, IndicatorReplyIsCheckedAgainstItsCount)
{
    struct Case {
        const char *Name;
        std::string Bytes;
        NTSTATUS Status;
        bool Flag;
    };
    const Case cases[] = {
        {"empty", "", STATUS_NO_DATA_DETECTED, false},
        {"short", std::string(47, '\0'), STATUS_NO_DATA_DETECTED, false},
        {"countZero", IndicatorReply(0, 0, 0, {}), STATUS_SUCCESS, false},
        {"two", IndicatorReply(0, 2, 0, {1, 0x400 | 3}), STATUS_SUCCESS, true},
        {"failedQuery", IndicatorReply(5, 0, 0, {}), STATUS_UNSUCCESSFUL, false},
        {"countBeyondBytes", IndicatorReply(0, 3, 0, {1}), STATUS_UNSUCCESSFUL, false},
        {"countBelowBytes", IndicatorReply(0, 1, 0, {1, 2}), STATUS_UNSUCCESSFUL, false},
        {"countHighWord", IndicatorReply(0, 1, 1, {1}), STATUS_UNSUCCESSFUL, false},
        {"countWraps", IndicatorReply(0, 0, 0x80000000, {}), STATUS_UNSUCCESSFUL, false},
        {"oddLength", IndicatorReply(0, 0, 0, {}) + "x", STATUS_UNSUCCESSFUL, false},
    };
    for (const Case &test : cases) {
        auto out = Outputs();
        EXPECT_EQ(
            ReadStaticIndicatorOutput(Job(SA_FLAG_STATIC_INDICATORS), test.Bytes.data(), test.Bytes.size(), out.get()),
            test.Status)
            << test.Name;
        EXPECT_EQ((out->ResultFlags & SA_FLAG_STATIC_INDICATORS) != 0, test.Flag) << test.Name;
        if (test.Status == STATUS_SUCCESS) {
            EXPECT_EQ(out->SiVersion, 2);
            EXPECT_EQ(out->SiLength, test.Bytes.size());
        }
    }
}

TEST(JobOutputsTest, StderrKeepsAtMost8191Bytes)
{
    auto out = Outputs();
    std::string text(9000, 'e');
    ReadStderrOutput(text.data(), text.size(), out.get());
    EXPECT_TRUE(out->HasStderr);
    EXPECT_EQ(out->StderrLength, 8192u);
    EXPECT_EQ(strlen(out->Stderr), 8191u);
    out = Outputs();
    ReadStderrOutput("", 0, out.get());
    EXPECT_FALSE(out->HasStderr);
    EXPECT_EQ(out->StderrLength, 0u);
}

TEST(JobOutputsTest, FeatureVectorIsBounded)
{
    auto out = Outputs();
    std::string bytes(PREDICT_MAX_FEATURE_BYTES + 10, 'f');
    ReadFeatureOutput(bytes.data(), bytes.size(), out.get());
    EXPECT_EQ(out->FeatureLength, PREDICT_MAX_FEATURE_BYTES);
}

TEST(JobOutputsTest, DecisionFractionsStayInRange)
{
    EXPECT_EQ(DecisionFraction(0.0f), 0u);
    EXPECT_EQ(DecisionFraction(-0.5f), 0u);
    EXPECT_EQ(DecisionFraction(__builtin_nanf("")), 0u);
    EXPECT_EQ(DecisionFraction(1.0f), ~0ull);
    EXPECT_EQ(DecisionFraction(0.75f), 0xC000000000000000ull);
}

TEST(JobOutputsTest, IndicatorTagTable)
{
    const std::pair<ULONG, ULONG64> cases[] = {
        {0, 0x44000006A4},  {1, 0x44000006F0},  {16, 0x44000006FF}, {17, 0x4C00000718}, {27, 0x4C00000722},
        {28, 0x4C0000074F}, {29, 0x4C00000746}, {32, 0x4C00000749}, {33, 0x4C0000077E}, {35, 0x440000079D},
        {36, 0x440000079F}, {68, 0x44000007BF}, {69, 0x4C00000848}, {71, 0x4C0000084A}, {72, 0x440000084B},
        {75, 0x440000084E}, {76, 0x4D00000952}, {81, 0x4D00000957}, {82, 0x4400000958}, {83, 0},
        {1023, 0},
    };
    for (const auto &[index, tag] : cases) {
        EXPECT_EQ(StaticIndicatorTagId(index), tag) << index;
    }
}

TEST(JobOutputsTest, DispositionTagTable)
{
    const ULONG64 expected[] = {0x00000A0000000590, 0,
                                0x00000A0000000580, 0x0000C10000000587,
                                0x0000C10000000586, 0x00000A0000000582,
                                0x00000A0000000583, 0x00000A0000000584,
                                0x00000A0000000585};
    for (ULONG disposition = 0; disposition <= 8; ++disposition) {
        ULONG64 tag = 0;
        EXPECT_EQ(DispositionTagId(disposition, &tag), disposition != 1) << disposition;
        if (disposition != 1) {
            EXPECT_EQ(tag, expected[disposition]);
        }
    }
    ULONG64 tag = 0;
    EXPECT_TRUE(DispositionTagId(9, &tag));
    EXPECT_EQ(tag, expected[0]);
}

} // namespace
