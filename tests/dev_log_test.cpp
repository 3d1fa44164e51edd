/*
 * Sends lines through syslog() and checks that they come back from the log socket split into
 * priority, ident and message, then checks the record parser alone on text with and without a
 * priority prefix.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include "dev_log.h"

namespace {

TEST(DevLog, ReceivesSyslogLinesAtTheRealPath)
{
    brevix_test::dev_log log;
    std::string why;
    if (!log.open(&why))
        GTEST_SKIP() << "no private /dev/log here: " << why;

    syslog(LOG_ERR, "first %d\n", 1);
    syslog(LOG_WARNING, "second");
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    // No openlog() call came first, so the facility defaults to LOG_USER: 8 | 3 gives 11.
    EXPECT_EQ(records[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(records[0].ident, "dev_log_test");
    EXPECT_EQ(records[0].message, "first 1\n");
    EXPECT_EQ(records[1].priority, LOG_USER | LOG_WARNING);
    EXPECT_EQ(records[1].message, "second");
}

TEST(ParseLogRecord, LeavesPriorityUnsetWhenNotInSyslogForm)
{
    EXPECT_EQ(brevix_test::parse_log_record("hello").priority, -1);
    const auto record = brevix_test::parse_log_record("<11>Dec  3 09:14:52 prog[42]: a: b");
    EXPECT_EQ(record.priority, 11);
    EXPECT_EQ(record.ident, "prog");
    EXPECT_EQ(record.message, "a: b");
}

}  // namespace
