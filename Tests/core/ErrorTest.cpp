/*
 * Pins how the error chain grows, is cut and is replaced. SetError puts the newest error at the
 * head with a depth one above the previous head, and the head's fullText lists its own line
 * followed by those of the older records, sixteen at most. Records collects the chain newest
 * first, and OwnLine rebuilds a record's line so that the expected text can be put together
 * independently. Chain and reporting switch outlast a single test, so the fixture resets them.
 */
#include "System/Error/Error.h"

#include "System/Memory/Memory.h"
#include "System/String/String.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Error = Varnholt::Error;
using Error::ErrorRecord;

namespace {

class ErrorChain : public ::testing::Test {
protected:
    void SetUp() override { Error::SetErrorChain(nullptr); }
    void TearDown() override
    {
        // Left off, the switch would keep SetError from recording anything in later tests.
        Error::SetReporting(true);
        Error::SetErrorChain(nullptr);
    }
};

std::string OwnLine(const ErrorRecord* record)
{
    // A longer line would be cut by snprintf and no longer match fullText, so test messages have
    // to stay well below this size.
    char line[4096];
    std::snprintf(line, sizeof line, "[%u] err=%d text=%s\n", record->depth, record->code, record->message);
    return line;
}

// The pointers are borrowed from the chain. Collect them after the last SetError of a test,
// because a further error changes what the records hold and may drop the oldest.
std::vector<ErrorRecord*> Records()
{
    std::vector<ErrorRecord*> records;
    for (ErrorRecord* r = Error::GetErrorChain(); r != nullptr; r = r->next)
        records.push_back(r);
    return records;
}

TEST_F(ErrorChain, FirstRecordOnAnEmptyChain)
{
    // A null message is stored as an empty string, so readers of the record need no null check.
    Error::SetError(108, nullptr, Error::kSourceArchive);
    ErrorRecord* record = Error::GetErrorChain();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->next, nullptr);
    EXPECT_EQ(record->depth, 0u);
    EXPECT_STREQ(record->message, "");
    EXPECT_STREQ(record->fullText, "[0] err=108 text=\n");
    EXPECT_EQ(record->code, 108);
    EXPECT_EQ(record->source, 4);
}

TEST_F(ErrorChain, NewestFirstWithTheOlderLinesBelow)
{
    // A value different from both error codes below, so that a SetError which also wrote the last
    // error code would show.
    Error::GetErrorState()->lastErrorCode = 7;
    Error::SetError(2, "Posix Open - /x", Error::kSourceFile);
    Error::SetError(6, "GetArchivePtr - QFILE_ERROR_INVALID_HANDLE", Error::kSourceArchive);
    const std::vector<ErrorRecord*> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->depth, 1u);
    EXPECT_EQ(records[0]->code, 6);
    EXPECT_EQ(records[0]->source, 4);
    EXPECT_STREQ(records[0]->message, "GetArchivePtr - QFILE_ERROR_INVALID_HANDLE");
    EXPECT_STREQ(records[0]->fullText, "[1] err=6 text=GetArchivePtr - QFILE_ERROR_INVALID_HANDLE\n"
                                       "[0] err=2 text=Posix Open - /x\n");
    EXPECT_EQ(records[1]->depth, 0u);
    EXPECT_EQ(records[1]->code, 2);
    EXPECT_STREQ(records[1]->fullText, "[0] err=2 text=Posix Open - /x\n");
    // The chain and the last error code are independent.
    EXPECT_EQ(Error::GetLastError(), 7);
    Error::GetErrorState()->lastErrorCode = 0;
}

TEST_F(ErrorChain, SeventeenErrorsKeepSixteenRecordsAndTheirLines)
{
    for (int i = 0; i < 17; ++i) {
        char message[32];
        std::snprintf(message, sizeof message, "error %d", i);
        Error::SetError(1000 + i, message, Error::kSourceFile);
    }
    const std::vector<ErrorRecord*> records = Records();
    ASSERT_EQ(records.size(), 16u);
    std::string expected;
    for (size_t i = 0; i < records.size(); ++i) {
        // Depth goes on counting when old records are dropped. After 17 errors the head has depth
        // 16 and code 1016, and the oldest record kept has depth 1 and code 1001, so a depth is
        // not a position in the chain.
        EXPECT_EQ(records[i]->depth, 16u - i);
        EXPECT_EQ(records[i]->code, 1016 - int(i));
        expected += "[";
        expected += std::to_string(16 - i);
        expected += "] err=";
        expected += std::to_string(1016 - i);
        expected += " text=error ";
        expected += std::to_string(16 - i);
        expected += "\n";
    }
    // The dropped oldest error leaves the text as well: the newest record's
    // text holds exactly the lines of the records kept.
    EXPECT_EQ(records[0]->fullText, expected);
}

TEST_F(ErrorChain, TextStaysBoundedOverManyErrors)
{
    const std::string longMessage(300, 'm');
    for (int i = 0; i < 2000; ++i)
        Error::SetError(i, longMessage.c_str(), Error::kSourceFile);
    const std::vector<ErrorRecord*> records = Records();
    ASSERT_EQ(records.size(), 16u);
    // The first error has depth 0, so the 2000th has 1999.
    EXPECT_EQ(records[0]->depth, 1999u);
    std::string expected;
    for (const ErrorRecord* r : records)
        expected += OwnLine(r);
    EXPECT_EQ(records[0]->fullText, expected);
    // Every record's text holds at most the lines of sixteen errors.
    for (const ErrorRecord* r : records)
        EXPECT_LE(std::string(r->fullText).size(), 16 * (OwnLine(r).size() + 1));
}

TEST_F(ErrorChain, LineBreaksInMessagesDoNotMoveTheCut)
{
    // The cut must go by records, not by line breaks. With their own final break these four
    // messages take 2, 2, 1 and 4 lines, so the sixteen records kept span 36 lines of text.
    const char* messages[] = {"one\ntwo", "\n", "", "a\n\nb\n"};
    for (int i = 0; i < 40; ++i)
        Error::SetError(i, messages[i % 4], Error::kSourceStreaming);
    std::string expected;
    for (const ErrorRecord* r : Records())
        expected += OwnLine(r);
    EXPECT_EQ(Error::GetErrorChain()->fullText, expected);
}

TEST_F(ErrorChain, PointerToTheFirstRecordShowsTheNewestError)
{
    Error::SetError(1, "first", Error::kSourceFile);
    ErrorRecord* first = Error::GetErrorChain();
    Error::SetError(2, "second", Error::kSourceDownload);
    // The head keeps its address while its contents change: the older error moves into the record
    // behind it. A held pointer to the head therefore follows the newest error and does not
    // identify a particular one.
    EXPECT_EQ(Error::GetErrorChain(), first);
    EXPECT_EQ(first->code, 2);
    EXPECT_EQ(first->source, 21);
    EXPECT_STREQ(first->message, "second");
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->code, 1);
    EXPECT_STREQ(first->next->message, "first");
}

TEST_F(ErrorChain, SetErrorChainFreesOnlyADifferentChain)
{
    Error::SetError(1, "kept", Error::kSourceFile);
    ErrorRecord* chain = Error::GetErrorChain();
    Error::SetErrorChain(chain);  // the same chain: nothing freed
    ASSERT_EQ(Error::GetErrorChain(), chain);
    EXPECT_STREQ(chain->message, "kept");

    // A chain made elsewhere replaces the current one, which is freed, and
    // new errors go on top of it.
    auto* other = static_cast<ErrorRecord*>(Varnholt::Memory::Allocate(sizeof(ErrorRecord)));
    // The chain takes ownership, so the record and both strings come from the library's own
    // allocation functions and not from new or string literals. The null link ends the chain.
    other->next = nullptr;
    other->depth = 4;
    other->fullText = Varnholt::String::Duplicate("[4] err=21 text=download\n");
    other->message = Varnholt::String::Duplicate("download");
    other->code = 21;
    other->source = Error::kSourceDownload;
    // This frees the old records, so the pointer held in chain must not be used from here on.
    Error::SetErrorChain(other);
    EXPECT_EQ(Error::GetErrorChain(), other);
    Error::SetError(3, "later", Error::kSourceArchive);
    EXPECT_EQ(Error::GetErrorChain(), other);
    // The new depth follows from the head's depth, 4 + 1, and not from the number of records,
    // which is only two.
    EXPECT_EQ(other->depth, 5u);
    EXPECT_STREQ(other->fullText, "[5] err=3 text=later\n[4] err=21 text=download\n");

    // This also frees the record made above, so the test must not release it itself.
    Error::SetErrorChain(nullptr);
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
    // A cleared chain counts from 0 again.
    Error::SetError(9, nullptr, Error::kSourceFile);
    EXPECT_EQ(Error::GetErrorChain()->depth, 0u);
}

TEST_F(ErrorChain, FindBySourceAppendsMatchesNewestFirst)
{
    Error::SetError(10, "a", Error::kSourceArchive);
    Error::SetError(11, "b", Error::kSourceDownload);
    Error::SetError(12, "c", Error::kSourceFile);
    Error::SetError(13, "d", Error::kSourceArchive);

    struct Case {
        int32_t source;
        bool found;
        std::vector<int32_t> codes;  // after the entry already in the list
    } const cases[] = {
        {Error::kSourceArchive, true, {13, 10}},
        {Error::kSourceDownload, true, {11}},
        {Error::kSourceStreaming, false, {}},
    };
    // Only a marker in the result list: it lives on the stack and must never be linked into the
    // chain, which would try to free it.
    ErrorRecord sentinel{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // Starting with one entry shows that the search appends to the list and leaves what is
        // there alone, even when nothing matches.
        std::vector<ErrorRecord*> found{&sentinel};
        EXPECT_EQ(Error::FindBySource(Error::GetErrorChain(), c.source, found), c.found);
        ASSERT_EQ(found.size(), c.codes.size() + 1);
        EXPECT_EQ(found[0], &sentinel);
        for (size_t i = 0; i < c.codes.size(); ++i)
            EXPECT_EQ(found[i + 1]->code, c.codes[i]);
    }
    std::vector<ErrorRecord*> none;
    // A null chain counts as one without matches: the result is false and the list stays empty.
    EXPECT_FALSE(Error::FindBySource(nullptr, Error::kSourceArchive, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(ErrorChain, NoRecordsWhileReportingIsOff)
{
    Error::SetError(1, "before", Error::kSourceFile);
    ErrorRecord* chain = Error::GetErrorChain();
    Error::SetReporting(false);
    Error::SetError(2, "ignored", Error::kSourceFile);
    EXPECT_EQ(Error::GetErrorChain(), chain);
    EXPECT_EQ(chain->code, 1);
    EXPECT_EQ(chain->next, nullptr);
    // Layers still write their last error code.
    Error::GetErrorState()->lastErrorCode = 8;
    EXPECT_EQ(Error::GetLastError(), 8);
    Error::GetErrorState()->lastErrorCode = 0;

    Error::SetReporting(true);
    Error::SetError(3, "after", Error::kSourceFile);
    EXPECT_EQ(chain->code, 3);
    // The ignored error left no gap: "before" had depth 0 and "after" gets 1.
    EXPECT_EQ(chain->depth, 1u);
}

}  // namespace
