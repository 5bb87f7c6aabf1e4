// The journal of alarms in custody: what a run leaves is what the next run finds,
// a record cut off by a crash is not taken for an alarm, and messages a host sends
// again are recognised.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "forwarding/custodyjournal.h"
#include "support/tempdir.h"

using movra::CustodyAlarm;
using movra::CustodyJournal;
using movra::MessageOrigin;
using movratest::TempDir;

namespace {

MessageOrigin From(std::uint64_t host, std::uint64_t seq)
{
    return MessageOrigin{true, host, seq};
}

std::vector<std::string> Ids(const std::vector<CustodyAlarm> &alarms)
{
    std::vector<std::string> ids;
    for (const CustodyAlarm &alarm : alarms)
        ids.push_back(alarm.id);
    return ids;
}

std::vector<CustodyAlarm> Reopen(const std::string &directory)
{
    CustodyJournal journal(directory);
    std::vector<CustodyAlarm> unfinished;
    EXPECT_EQ(journal.Open(unfinished), "");
    return unfinished;
}

TEST(CustodyJournal, TheNextRunFindsTheAlarmsNotDoneOldestFirstByteForByte)
{
    TempDir dir;
    const std::string text = std::string("{\"message\":\"alarm\",\"name\":\"\x9C\x5C\",\"nul\":\"a") + '\0' + "b\"}\r\n";
    {
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        ASSERT_EQ(journal.Open(unfinished), "");
        EXPECT_TRUE(unfinished.empty());
        EXPECT_EQ(journal.Append("20261215T101530.000002Z", From(7, 12), text), "");
        EXPECT_EQ(journal.Append("20261215T101530.000001Z", MessageOrigin{}, "first"), "");
        EXPECT_EQ(journal.Append("20261215T101530.000003Z", From(7, 13), "done soon"), "");
        journal.Done("20261215T101530.000003Z");
        EXPECT_EQ(journal.Live(), 2u);
        EXPECT_EQ(journal.Sync(), "");
    }
    const std::vector<CustodyAlarm> unfinished = Reopen("custody");
    ASSERT_EQ(Ids(unfinished), (std::vector<std::string>{"20261215T101530.000001Z", "20261215T101530.000002Z"}));
    EXPECT_EQ(unfinished[0].text, "first");
    EXPECT_FALSE(unfinished[0].origin.known);
    EXPECT_EQ(unfinished[1].text, text);
    EXPECT_TRUE(unfinished[1].origin.known);
    EXPECT_EQ(unfinished[1].origin.host, 7u);
    EXPECT_EQ(unfinished[1].origin.seq, 12u);

    // Opening writes the journal afresh: a third run finds the same.
    EXPECT_EQ(Ids(Reopen("custody")), Ids(unfinished));
}

// A crash in the middle of a record leaves it cut off or garbled: it was never
// synced, so never acknowledged, and the next run does not take it for an alarm.
TEST(CustodyJournal, ARecordCutOffByACrashIsNotAnAlarm)
{
    TempDir dir;
    {
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        ASSERT_EQ(journal.Open(unfinished), "");
        ASSERT_EQ(journal.Append("a", From(1, 1), "whole"), "");
        ASSERT_EQ(journal.Sync(), "");
        ASSERT_EQ(journal.Append("b", From(1, 2), std::string(5000, 'x')), "");
        ASSERT_EQ(journal.Sync(), "");
    }
    // Garble the last record's text as a torn write would.
    const std::string path = dir.file("custody/journal").string();
    std::FILE *file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::string content(8192, '\0');
    content.resize(std::fread(content.data(), 1, content.size(), file));
    const std::size_t at = content.find(std::string(5000, 'x'));
    ASSERT_NE(at, std::string::npos);
    std::fseek(file, static_cast<long>(at + 2500), SEEK_SET);
    std::fputs("torn", file);
    std::fclose(file);

    EXPECT_EQ(Ids(Reopen("custody")), std::vector<std::string>{"a"});
}

TEST(CustodyJournal, AMessageSentAgainIsRecognisedInThisRunAndTheNext)
{
    TempDir dir;
    {
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        ASSERT_EQ(journal.Open(unfinished), "");
        ASSERT_EQ(journal.Append("a", From(5, 10), "alarm"), "");
        journal.NoteSeen(From(5, 11)); // a status message after it
        journal.NoteSeen(From(6, 3));  // another host
        EXPECT_TRUE(journal.AlreadySeen(From(5, 11)));
        EXPECT_FALSE(journal.AlreadySeen(From(5, 12)));
        EXPECT_FALSE(journal.AlreadySeen(MessageOrigin{}));
        ASSERT_EQ(journal.Sync(), "");
        journal.Done("a");
        ASSERT_EQ(journal.Sync(), "");
    }
    CustodyJournal journal("custody");
    std::vector<CustodyAlarm> unfinished;
    ASSERT_EQ(journal.Open(unfinished), "");
    EXPECT_TRUE(unfinished.empty());
    EXPECT_TRUE(journal.AlreadySeen(From(5, 10)));
    EXPECT_TRUE(journal.AlreadySeen(From(5, 11)));
    EXPECT_FALSE(journal.AlreadySeen(From(5, 12)));
    EXPECT_TRUE(journal.AlreadySeen(From(6, 3)));
    EXPECT_FALSE(journal.AlreadySeen(From(7, 1)));
}

// A journal that has grown long is written afresh with what is still in custody.
TEST(CustodyJournal, ALongJournalIsCompactedAndKeepsWhatIsInCustody)
{
    TempDir dir;
    CustodyJournal journal("custody");
    std::vector<CustodyAlarm> unfinished;
    ASSERT_EQ(journal.Open(unfinished), "");
    ASSERT_EQ(journal.Append("0-kept", From(1, 1), "kept"), "");
    const std::string big(64 * 1024, 'y');
    for (int i = 0; i < 200; ++i) {
        const std::string id = "1-" + std::to_string(1000 + i);
        ASSERT_EQ(journal.Append(id, From(1, 2 + i), big), "");
        journal.Done(id);
    }
    ASSERT_EQ(journal.Sync(), ""); // past the limit: written afresh
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("custody/journal").c_str(), &info), 0);
    EXPECT_LT(info.st_size, 4 * 1024 * 1024);
    ASSERT_EQ(journal.Append("2-after", From(1, 300), "after"), "");
    ASSERT_EQ(journal.Sync(), "");

    CustodyJournal next("custody");
    ASSERT_EQ(next.Open(unfinished), "");
    EXPECT_EQ(Ids(unfinished), (std::vector<std::string>{"0-kept", "2-after"}));
    EXPECT_TRUE(next.AlreadySeen(From(1, 201)));
}

TEST(CustodyJournal, AJournalThatCannotBeWrittenSaysWhy)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("custody"));
    std::filesystem::create_directory(dir.file("custody/journal.new")); // the fresh file cannot be made
    CustodyJournal journal("custody");
    std::vector<CustodyAlarm> unfinished;
    const std::string problem = journal.Open(unfinished);
    EXPECT_NE(problem.find("custody/journal.new"), std::string::npos) << problem;
    EXPECT_NE(journal.Append("a", From(1, 1), "alarm"), "");
    EXPECT_NE(journal.Sync(), "");
}

} // namespace
