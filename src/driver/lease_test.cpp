#include "driver/lease.h"

#include <gtest/gtest.h>

#include <string>

namespace {

LeaseRecord Other(int64_t renewed) {
    LeaseRecord record;
    record.host = "otra-farmacia";
    record.boot = "b0";
    record.pid = 4321;
    record.started = 1000;
    record.renewed = renewed;
    return record;
}

TEST(Lease, RecordKeepsItsFieldsAndLengthAndRefusesWhatIsNotOne) {
    LeaseRecord record = Other(1700000000);
    record.host = "pc\n1 2";  // nothing may break the record's lines
    const std::string text = Lease_Format(record);
    EXPECT_EQ(text.size(), kLeaseRecordSize);
    const std::optional<LeaseRecord> back = Lease_Parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->host, "pc12");
    EXPECT_EQ(back->boot, "b0");
    EXPECT_EQ(back->pid, 4321);
    EXPECT_EQ(back->started, 1000);
    EXPECT_EQ(back->renewed, 1700000000);
    EXPECT_FALSE(back->released);
    record.released = true;
    EXPECT_TRUE(Lease_Parse(Lease_Format(record))->released);

    const std::string good = Lease_Format(Other(5));
    for (const std::string& bad : {
             std::string(""),
             std::string("1234\n"),
             good.substr(0, good.find("renewed=")),
             std::string("quelmarin lease\nrenewed=12x\nstate=held\n"),
             std::string("quelmarin lease\nrenewed=5\nstate=maybe\n"),
             std::string("quelmarin lease\nrenewed=99999999999999999999\nstate=held\n"),
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Lease_Parse(bad).has_value());
    }
}

TEST(Lease, OnlyAFreshRecordOfAnotherMachineKeepsThisOneOut) {
    // Just after this machine's boot, the same calendar seconds being
    // "fresh" for records of before and after it.
    const int64_t now = Lease_BootTime() + 10;
    LeaseRecord own = Lease_Own(77, now - 100, now);
    LeaseRecord rebooted = own;
    rebooted.boot = own.boot + "-before";
    rebooted.renewed = now - 15;
    LeaseRecord sameName = rebooted;
    sameName.renewed = now;
    LeaseRecord released = Other(now);
    released.released = true;
    const struct {
        const char* name;
        LeaseRecord record;
        bool held;
    } cases[] = {
        {"another machine, just renewed", Other(now), true},
        {"another machine, at the end of its life", Other(now - kLeaseLifeSeconds), true},
        {"another machine, run out", Other(now - kLeaseLifeSeconds - 1), false},
        {"another machine whose clock is ahead", Other(now + 600), true},
        {"another machine, ended cleanly", released, false},
        {"this machine: its OS lock decides", own, false},
        {"this host before its boot", rebooted, false},
        {"another machine of the same name", sameName, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Lease_HeldElsewhere(c.record, now), c.held);
    }
    EXPECT_EQ(Lease_Describe(Other(now - 3), now),
              "PID 4321 on host otra-farmacia, lease renewed 3 s ago");
}

}  // namespace
