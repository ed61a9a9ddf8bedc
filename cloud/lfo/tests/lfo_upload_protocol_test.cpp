// The upload protocol's bytes: the messages the sensor builds, the assembly
// of the cloud's answers from received pieces, and the hello exchange over a
// socket that feeds prepared bytes.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/lfo/lfo_upload_protocol.h"
#include "cloud/testing/feeding_socket.h"

namespace {

using qv::testing::FeedingSocket;

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string Answer(USHORT kind, ULONG length, USHORT version = 1)
{
    std::string out = Bytes({kind >> 8, kind & 0xFF, version >> 8, version & 0xFF, 0, 0, 0, static_cast<int>(length)});
    out.resize(length < 8 ? 8 : length, '\0');
    return out;
}

TEST(LfoUploadMessages, BuiltByteForByte)
{
    UCHAR customer[16];
    UCHAR agent[16];
    for (int i = 0; i < 16; ++i) {
        customer[i] = static_cast<UCHAR>(i);
        agent[i] = static_cast<UCHAR>(0xA0 + i);
    }
    UCHAR hello[LFO_HELLO_SIZE];
    LfoBuildHello(customer, agent, hello);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(hello), 8), Bytes({0x3E, 0x01, 0, 1, 0, 0, 0, 44}));
    EXPECT_EQ(memcmp(hello + 8, customer, 16), 0);
    EXPECT_EQ(memcmp(hello + 24, agent, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(hello + 40), 4), Bytes({0, 0, 0, 8}));

    UCHAR digest[32];
    memset(digest, 0x5A, sizeof(digest));
    UCHAR request[LFO_REQUEST_FIXED_SIZE];
    LfoBuildUploadRequestHeader(digest, 0x01020304, 13, 0x00ABCDEF, 3, 9, request);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(request), 8), Bytes({0x3E, 0x03, 0, 1, 0, 0, 0, 67}));
    EXPECT_EQ(memcmp(request + 8, digest, 32), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(request + 40), 18),
              Bytes({1, 2, 3, 4, 0, 0, 0, 13, 0, 0xAB, 0xCD, 0xEF, 0, 3, 0, 0, 0, 0}));

    // A 0-byte file: 29 header bytes and the 4 checksum bytes, 33 in all.
    UCHAR payload[LFO_PAYLOAD_HEADER_SIZE];
    LfoBuildPayloadHeader(0x1122334455667788ULL, 7, 13, 0, true, payload);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload), 29),
              Bytes({0x3E, 0x07, 0, 1, 0, 0, 0, 33, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 7, 0, 0,
                     0, 13, 0, 0, 0, 0, 1}));
    UCHAR trailer[4];
    LfoBuildPayloadTrailer(0xCBF43926, trailer); // little-endian, unlike the download trailer
    EXPECT_EQ(std::string(reinterpret_cast<char *>(trailer), 4), Bytes({0x26, 0x39, 0xF4, 0xCB}));
}

struct ParseCase {
    const char *Name;
    std::string Input;
    NTSTATUS Status;
    USHORT LfoStatus;
    ULONG Consumed;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, OneMessage)
{
    const ParseCase &c = GetParam();
    LfoUploadMessage message{};
    ULONG consumed = 0;
    USHORT lfoStatus = 0;
    EXPECT_EQ(ParseUploadMessage(&message, reinterpret_cast<const UCHAR *>(c.Input.data()),
                                 static_cast<ULONG>(c.Input.size()), &consumed, &lfoStatus),
              c.Status);
    EXPECT_EQ(lfoStatus, c.LfoStatus);
    EXPECT_EQ(consumed, c.Consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ParseTable,
    ::testing::Values(ParseCase{"accepted", Answer(0x3E04, 28), STATUS_SUCCESS, 0, 28},
                      ParseCase{"retry", Answer(0x3E05, 16), STATUS_SUCCESS, 0, 16},
                      ParseCase{"unneeded", Answer(0x3E06, 16), STATUS_SUCCESS, 0, 16},
                      ParseCase{"result", Answer(0x3E08, 16), STATUS_SUCCESS, 0, 16},
                      ParseCase{"header_only_so_far", Answer(0x3E05, 16).substr(0, 5), STATUS_PENDING, 41, 5},
                      ParseCase{"body_short", Answer(0x3E04, 28).substr(0, 20), STATUS_PENDING, 41, 20},
                      ParseCase{"retry_claiming_20", Answer(0x3E05, 20), STATUS_INVALID_BUFFER_SIZE, 34, 8},
                      ParseCase{"payload_from_cloud", Answer(0x3E07, 33), STATUS_INVALID_FRAME_LENGTH, 35, 8},
                      ParseCase{"hello_answer_later", Answer(0x3E02, 8), STATUS_INVALID_FRAME_LENGTH, 35, 8}),
    [](const auto &param) { return std::string(param.param.Name); });

TEST(LfoUploadParse, TwoMessagesInOneBufferAndPieceByPiece)
{
    std::string accepted = Answer(0x3E04, 28);
    accepted[15] = 9;  // upload id 9
    accepted[19] = 4;  // stream 4
    accepted[27] = 13; // flags 13
    std::string retry = Answer(0x3E05, 16);
    retry[11] = 5;
    retry[15] = 30;
    const std::string both = accepted + retry;

    LfoUploadMessage message{};
    std::vector<LfoUploadAnswer> answers;
    ULONG offset = 0;
    while (offset < both.size()) {
        ULONG consumed = 0;
        USHORT lfoStatus = 0;
        const NTSTATUS status =
            ParseUploadMessage(&message, reinterpret_cast<const UCHAR *>(both.data()) + offset,
                               static_cast<ULONG>(both.size()) - offset, &consumed, &lfoStatus);
        ASSERT_EQ(status, STATUS_SUCCESS);
        offset += consumed;
        LfoUploadAnswer answer{};
        ASSERT_EQ(LfoDecodeAnswer(&message, &answer, &lfoStatus), STATUS_SUCCESS);
        answers.push_back(answer);
        message = LfoUploadMessage{};
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].Kind, MsgLfoUploadAccepted);
    EXPECT_EQ(answers[0].UploadId, 9u);
    EXPECT_EQ(answers[0].StreamId, 4u);
    EXPECT_EQ(answers[0].Flags, 13u);
    EXPECT_EQ(answers[1].Kind, MsgLfoUploadRetry);
    EXPECT_EQ(answers[1].StreamId, 5u);
    EXPECT_EQ(answers[1].Value, 30u);

    // One byte at a time reaches the same message.
    message = LfoUploadMessage{};
    NTSTATUS status = STATUS_PENDING;
    for (size_t i = 0; i < retry.size(); ++i) {
        ULONG consumed = 0;
        USHORT lfoStatus = 0;
        status = ParseUploadMessage(&message, reinterpret_cast<const UCHAR *>(retry.data()) + i, 1, &consumed,
                                    &lfoStatus);
        EXPECT_EQ(consumed, 1u);
        EXPECT_EQ(status, i + 1 == retry.size() ? STATUS_SUCCESS : STATUS_PENDING);
    }
    // A complete answer of another version closes the connection.
    std::string old = Answer(0x3E08, 16, 2);
    message = LfoUploadMessage{};
    ULONG consumed = 0;
    USHORT lfoStatus = 0;
    ASSERT_EQ(ParseUploadMessage(&message, reinterpret_cast<const UCHAR *>(old.data()), 16, &consumed, &lfoStatus),
              STATUS_SUCCESS);
    LfoUploadAnswer answer{};
    EXPECT_EQ(LfoDecodeAnswer(&message, &answer, &lfoStatus), STATUS_INVALID_FRAME_LENGTH);
    EXPECT_EQ(lfoStatus, LFO_STATUS_MESSAGE_VERSION);
}

struct HelloCase {
    const char *Name;
    std::vector<std::string> Pieces;
    bool TimeOutAtEnd;
    NTSTATUS Status;
    USHORT LfoStatus;
};

class HelloTable : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloTable, AnswerOfTheHello)
{
    const HelloCase &c = GetParam();
    FeedingSocket socket(c.Pieces, c.TimeOutAtEnd);
    UCHAR hello[LFO_HELLO_SIZE]{};
    USHORT lfoStatus = 0xFFFF;
    EXPECT_EQ(LfoExchangeHello(&socket, hello, nullptr, SOCKET_ONE_SECOND, SOCKET_ONE_SECOND / 10, &lfoStatus),
              c.Status);
    EXPECT_EQ(lfoStatus, c.LfoStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Hello, HelloTable,
    ::testing::Values(HelloCase{"eight_bytes", {Answer(0x3E02, 8)}, false, STATUS_SUCCESS, 0},
                      HelloCase{"in_two_pieces", {Answer(0x3E02, 8).substr(0, 3), "", Answer(0x3E02, 8).substr(3)},
                                false, STATUS_SUCCESS, 0},
                      HelloCase{"length_field_unchecked", {Answer(0x3E02, 99).substr(0, 8)}, false, STATUS_SUCCESS, 0},
                      HelloCase{"nine_bytes", {Answer(0x3E02, 8) + std::string(1, '\0')}, false,
                                STATUS_INVALID_FRAME_LENGTH, 24},
                      HelloCase{"closed_after_four", {Answer(0x3E02, 8).substr(0, 4)}, false,
                                STATUS_INVALID_FRAME_LENGTH, 24},
                      HelloCase{"wrong_kind", {Answer(0x3E04, 8)}, false, STATUS_INVALID_FRAME_LENGTH, 25},
                      HelloCase{"wrong_version", {Answer(0x3E02, 8, 2)}, false, STATUS_INVALID_FRAME_LENGTH, 25},
                      HelloCase{"silence", {}, true, STATUS_IO_TIMEOUT, 23}),
    [](const auto &param) { return std::string(param.param.Name); });

} // namespace
