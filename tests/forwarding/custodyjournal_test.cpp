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

#include "forwarding/custody/custodyjournal.h"
#include "forwarding/outbox/outboxstore.h"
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

std::string ReadAll(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    std::string content;
    if (!file)
        return content;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        content.append(buffer, n);
    std::fclose(file);
    return content;
}

// One damaged record in the middle of the journal: the records after it are read,
// the damage is said with how much was skipped, and the damaged file stays beside
// the journal, byte for byte, while the journal is written afresh.
TEST(CustodyJournal, ADamagedRecordIsSkippedNotTheRestAndTheFileIsKeptAside)
{
    TempDir dir;
    {
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        ASSERT_EQ(journal.Open(unfinished), "");
        for (int i = 1; i <= 5; ++i)
            ASSERT_EQ(journal.Append("a" + std::to_string(i), From(3, static_cast<std::uint64_t>(i)),
                                     "alarm number " + std::to_string(i)),
                      "");
        ASSERT_EQ(journal.Sync(), "");
    }
    const std::string path = dir.file("custody/journal").string();
    std::string content = ReadAll(path);
    const std::size_t second = content.find("alarm number 2");
    ASSERT_NE(second, std::string::npos);
    content[second + 3] ^= 0x04; // one flipped bit in the second record
    {
        std::FILE *file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }

    CustodyJournal journal("custody");
    std::vector<CustodyAlarm> unfinished;
    movra::JournalDamage damage;
    ASSERT_EQ(journal.Open(unfinished, &damage), "");
    EXPECT_EQ(Ids(unfinished), (std::vector<std::string>{"a1", "a3", "a4", "a5"}));
    EXPECT_EQ(damage.places, 1u);
    EXPECT_GT(damage.bytes, std::string("alarm number 2").size());
    EXPECT_GE(damage.recordsAfter, 3u); // the three alarms, and the seen record of their sync
    ASSERT_FALSE(damage.keptAs.empty()) << damage.keepProblem;
    EXPECT_EQ(damage.keptAs.rfind("custody/journal.damaged-", 0), 0u) << damage.keptAs;
    EXPECT_EQ(ReadAll(dir.file(damage.keptAs).string()), content);
    // The fresh journal holds what was read: a third run finds no damage.
    movra::JournalDamage none;
    CustodyJournal again("custody");
    ASSERT_EQ(again.Open(unfinished, &none), "");
    EXPECT_EQ(none.places, 0u);
    EXPECT_EQ(unfinished.size(), 4u);
}

// Only a regular file is the journal: a FIFO (or a device) in its place is refused
// at once, never waited on, and nothing is kept.
TEST(CustodyJournal, AFifoInTheJournalsPlaceIsRefusedWithoutWaiting)
{
    TempDir dir;
    for (const char *name : {"custody/journal", "custody/journal.new"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(dir.file("custody"));
        std::filesystem::create_directory(dir.file("custody"));
        ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0600), 0);
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        const std::string problem = journal.Open(unfinished);
        EXPECT_NE(problem.find(std::string(name) + ": not a regular file"), std::string::npos) << problem;
        EXPECT_NE(journal.Append("a", From(1, 1), "alarm"), "");
    }
}

// Every post of one message carries one id: made from the series, the host and the
// number, the same after a restart; ids of one host sort in its order; a message
// without a number has none.
TEST(CustodyJournal, AnAlarmsIdComesFromItsSeriesHostAndNumber)
{
    TempDir dir;
    std::string first;
    {
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        ASSERT_EQ(journal.Open(unfinished), "");
        MessageOrigin origin = From(0xAB, 9);
        journal.NameSeries(origin);
        first = CustodyJournal::IdFor(origin);
        ASSERT_EQ(journal.Append(first, origin, "alarm"), "");
        ASSERT_EQ(journal.Sync(), "");
        MessageOrigin later = From(0xAB, 10);
        journal.NameSeries(later);
        EXPECT_LT(first, CustodyJournal::IdFor(later));
    }
    EXPECT_NE(first.find("-00000000000000ab-00000000000000000009"), std::string::npos) << first;
    EXPECT_TRUE(movra::OutboxStore::IsId(first)) << first;
    EXPECT_EQ(CustodyJournal::IdFor(MessageOrigin{}), "");

    CustodyJournal journal("custody");
    std::vector<CustodyAlarm> unfinished;
    ASSERT_EQ(journal.Open(unfinished), "");
    MessageOrigin resent = From(0xAB, 9);
    journal.NameSeries(resent);
    EXPECT_EQ(CustodyJournal::IdFor(resent), first);
    EXPECT_TRUE(journal.AlreadySeen(resent));
}

// A host that lost its numbering: its hello names a next number not above the newest
// seen. Its messages start a new series (new ids), the numbers seen before no longer
// count, also after a restart; an alarm of the old series still in custody keeps its
// id and does not hide the new series' number of the same value.
TEST(CustodyJournal, AHostThatNumbersAfreshStartsANewSeries)
{
    TempDir dir;
    auto onLink = [](std::uint64_t seq, std::uint64_t link, std::uint64_t helloNext) {
        MessageOrigin origin = From(5, seq);
        origin.link = link;
        origin.helloNext = helloNext;
        return origin;
    };
    std::string oldId;
    std::string newId;
    {
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        ASSERT_EQ(journal.Open(unfinished), "");
        for (std::uint64_t seq = 1; seq <= 3; ++seq) {
            MessageOrigin origin = onLink(seq, 1, 1);
            std::uint64_t restarted = 99;
            journal.NameSeries(origin, &restarted);
            EXPECT_EQ(restarted, 0u);
            ASSERT_EQ(journal.Append(CustodyJournal::IdFor(origin), origin, "old " + std::to_string(seq)), "");
            if (seq != 2)
                journal.Done(CustodyJournal::IdFor(origin));
            else
                oldId = CustodyJournal::IdFor(origin);
        }
        ASSERT_EQ(journal.Sync(), "");

        // The host comes back numbering from 1.
        MessageOrigin fresh = onLink(1, 2, 1);
        std::uint64_t restarted = 0;
        journal.NameSeries(fresh, &restarted);
        EXPECT_EQ(restarted, 3u);
        EXPECT_FALSE(journal.AlreadySeen(fresh));
        newId = CustodyJournal::IdFor(fresh);
        EXPECT_NE(newId.substr(0, newId.find('-')), oldId.substr(0, oldId.find('-')));
        ASSERT_EQ(journal.Append(newId, fresh, "new 1"), "");
        MessageOrigin two = onLink(2, 2, 1);
        journal.NameSeries(two);
        EXPECT_FALSE(journal.AlreadySeen(two)) << "the old series' number 2 is in custody, not this one";
        ASSERT_EQ(journal.Sync(), "");
    }
    CustodyJournal journal("custody");
    std::vector<CustodyAlarm> unfinished;
    ASSERT_EQ(journal.Open(unfinished), "");
    EXPECT_EQ(Ids(unfinished), (std::vector<std::string>{oldId, newId}));
    // A resend of the new series' 1 on the next link is recognised; its 2 is new.
    MessageOrigin resent = onLink(1, 7, 3);
    std::uint64_t restarted = 0;
    journal.NameSeries(resent, &restarted);
    EXPECT_EQ(restarted, 0u);
    EXPECT_TRUE(journal.AlreadySeen(resent));
    EXPECT_EQ(CustodyJournal::IdFor(resent), newId);
    MessageOrigin two = onLink(2, 7, 3);
    journal.NameSeries(two);
    EXPECT_FALSE(journal.AlreadySeen(two));
}

// A number the program has not finished with (an alarm the disk could not take and
// the service has not taken) stays unseen, though later numbers were handled: the
// host's resend of it after a restart is handled, not taken for a repeat.
TEST(CustodyJournal, ANumberNotFinishedWithStaysUnseenBelowLaterOnes)
{
    TempDir dir;
    {
        CustodyJournal journal("custody");
        std::vector<CustodyAlarm> unfinished;
        ASSERT_EQ(journal.Open(unfinished), "");
        journal.NoteSeen(From(4, 4)); // everything up to 4 handled
        ASSERT_EQ(journal.Append("kept 6", From(4, 6), "alarm 6"), ""); // 5 was not kept
        ASSERT_EQ(journal.Sync(), "");
        EXPECT_FALSE(journal.AlreadySeen(From(4, 5)));
        EXPECT_TRUE(journal.AlreadySeen(From(4, 6)));
    }
    CustodyJournal journal("custody");
    std::vector<CustodyAlarm> unfinished;
    ASSERT_EQ(journal.Open(unfinished), "");
    EXPECT_TRUE(journal.AlreadySeen(From(4, 4)));
    EXPECT_FALSE(journal.AlreadySeen(From(4, 5)));
    EXPECT_TRUE(journal.AlreadySeen(From(4, 6)));
    EXPECT_FALSE(journal.AlreadySeen(From(4, 7)));
}

} // namespace
