#include "driver/lease.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

using namespace std::chrono_literals;

LeaseRecord Other(int64_t renewed) {
    LeaseRecord record;
    record.machine = "0f0e0d0c0b0a09080706050403020100";
    record.host = "otra-farmacia";
    record.boot = "b0";
    record.pid = 4321;
    record.token = "t1";
    record.count = 7;
    record.periodMs = 5000;
    record.started = 1000;
    record.renewed = renewed;
    return record;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(Lease, RecordKeepsItsFieldsAndLengthAndRefusesWhatIsNotOne) {
    LeaseRecord record = Other(1700000000);
    record.host = "pc\n1 2";  // nothing may break the record's lines
    const std::string text = Lease_Format(record);
    EXPECT_EQ(text.size(), kLeaseRecordSize);
    const std::optional<LeaseRecord> back = Lease_Parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->machine, record.machine);
    EXPECT_EQ(back->host, "pc12");
    EXPECT_EQ(back->boot, "b0");
    EXPECT_EQ(back->pid, 4321);
    EXPECT_EQ(back->token, "t1");
    EXPECT_EQ(back->count, 7u);
    EXPECT_EQ(back->periodMs, 5000);
    EXPECT_EQ(back->started, 1000);
    EXPECT_EQ(back->renewed, 1700000000);
    EXPECT_FALSE(back->released);
    record.released = true;
    EXPECT_TRUE(Lease_Parse(Lease_Format(record))->released);
    // The longest names still give one record of the fixed length.
    record.machine = record.host = record.boot = record.pids = record.token = std::string(200, 'x');
    record.pid = 2147483647;
    record.count = 999999999999999999u;
    record.periodMs = record.started = record.renewed = 999999999999999999;
    EXPECT_EQ(Lease_Format(record).size(), kLeaseRecordSize);
    EXPECT_TRUE(Lease_Parse(Lease_Format(record)).has_value());

    // An older client's record (no machine, no token, 256 bytes): still read.
    const std::string older =
        "quelmarin lease\nhost=pc1\nboot=b-1\npid=99\nstarted=5\nrenewed=6\nstate=held\n" +
        std::string(183, ' ') + "\n";
    ASSERT_EQ(older.size(), 256u);
    const std::optional<LeaseRecord> old = Lease_Parse(older);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->machine, "");
    EXPECT_EQ(old->host, "pc1");
    EXPECT_EQ(old->pid, 99);

    const std::string good = Lease_Format(Other(5));
    for (const std::string& bad : {
             std::string(""),
             std::string("1234\n"),
             good.substr(0, good.find("renewed=")),
             std::string("quelmarin lease\nrenewed=12x\nstate=held\n"),
             std::string("quelmarin lease\nrenewed=5\nstate=maybe\n"),
             std::string("quelmarin lease\nrenewed=99999999999999999999\nstate=held\n"),
             // Past what the time holds, and a record not as written: fields
             // missing, a value the writer never writes, the padding gone or
             // damaged.
             Replace(good, "renewed=5", "renewed=9999999999999999999"),
             std::string("quelmarin lease\nrenewed=5\nstate=held\n"),
             Replace(good, "host=otra-farmacia", "host=otra farmacia"),
             Replace(good, "pid=4321", "pid=04321"),
             good.substr(0, good.size() - 1),
             Replace(good, "    ", std::string("  \0 ", 4)),
             good + "x",
             older.substr(0, older.size() - 1),
             Replace(older, "pid=99", "pid=99 "),
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Lease_Parse(bad).has_value());
    }
}

// Whether a lease keeps a newcomer out is never judged by its calendar
// time: a lease of another machine is watched whatever its clock said, and
// one of this machine gives way when its holder is gone, however far ahead
// its clock ran before a reboot.
TEST(Lease, OnlyAnotherMachinesLeaseIsWatchedWhateverItsClock) {
    const LeaseHolder self = Lease_Holder("00112233445566778899aabbccddeeff", {});
    const int64_t now = 1700000000;
    auto running = [](long pid) { return pid == 555; };
    LeaseRecord ours = Lease_Own(self, 3, now);
    LeaseRecord thisMachineGone = ours;
    thisMachineGone.pid = 777;
    thisMachineGone.token = "old";
    thisMachineGone.renewed = now + 3600;  // its clock an hour ahead
    LeaseRecord thisMachineRunning = thisMachineGone;
    thisMachineRunning.pid = 555;  // another mount namespace of this machine
    LeaseRecord thisMachineOtherPids = thisMachineGone;
    thisMachineOtherPids.pids = self.pids + "-other";  // a container sharing the machine id
    LeaseRecord released = Other(now);
    released.released = true;
    LeaseRecord sameNameAndBoot = Other(now);
    sameNameAndBoot.host = self.host;
    sameNameAndBoot.boot = self.boot;  // a clone, a container of this kernel
    // As an older client wrote it: padded to 256 bytes.
    std::string older = "quelmarin lease\nhost=" + self.host + "\nboot=" + self.boot +
                        "\npid=777\nstarted=1\nrenewed=2\nstate=held\n";
    older += std::string(255 - older.size(), ' ') + "\n";
    const struct {
        const char* name;
        std::optional<std::string> text;
        LeaseVerdict verdict;
    } cases[] = {
        {"none", std::nullopt, LeaseVerdict::Free},
        {"ours", Lease_Format(ours), LeaseVerdict::Free},
        {"released", Lease_Format(released), LeaseVerdict::Free},
        {"this machine, its holder gone", Lease_Format(thisMachineGone), LeaseVerdict::Free},
        {"this machine, its PID running", Lease_Format(thisMachineRunning), LeaseVerdict::Watch},
        {"this machine, another PID namespace", Lease_Format(thisMachineOtherPids),
         LeaseVerdict::Watch},
        {"another machine", Lease_Format(Other(now)), LeaseVerdict::Watch},
        {"another machine, 3 h behind", Lease_Format(Other(now - 3 * 3600)), LeaseVerdict::Watch},
        {"another machine, 40 s ahead", Lease_Format(Other(now + 40)), LeaseVerdict::Watch},
        {"same host name and boot id", Lease_Format(sameNameAndBoot), LeaseVerdict::Watch},
        {"an older client's, this host and boot", older, LeaseVerdict::Watch},
        {"damaged (its holder stops at its next look)", std::string("quelmarin lea"),
         LeaseVerdict::Free},
        {"left as zeros by a power cut", std::string(512, '\0'), LeaseVerdict::Free},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Lease_Judge(c.text, self, running), c.verdict);
    }
    EXPECT_TRUE(Lease_IsOurs(ours, self));
    EXPECT_FALSE(Lease_IsOurs(Lease_Own(Lease_Holder(self.machine, {}), 3, now), self))
        << "another run of this machine has a token of its own";
}

TEST(Lease, WatchSeesChangeAtOnceAndGoneOnlyAfterItsWindow) {
    using Clock = LeaseWatch::Clock;
    const Clock::time_point t0 = Clock::now();
    LeaseWatch watch;
    EXPECT_EQ(watch.See("a", t0, 30s), LeaseWatch::Outcome::Undecided);
    EXPECT_EQ(watch.See("a", t0 + 29s, 30s), LeaseWatch::Outcome::Undecided);
    EXPECT_EQ(watch.See("b", t0 + 29s, 30s), LeaseWatch::Outcome::Alive);
    // The window starts again from the change.
    EXPECT_EQ(watch.See("b", t0 + 58s, 30s), LeaseWatch::Outcome::Undecided);
    EXPECT_EQ(watch.See("b", t0 + 59s, 30s), LeaseWatch::Outcome::Gone);

    // A writer renewing more slowly than this client is given six of its
    // periods (bounded); a damaged record, this client's life.
    const LeaseTiming timing = LeaseTiming::WithPeriod(100ms);
    EXPECT_EQ(timing.life, 600ms);
    LeaseRecord slow = Other(0);
    slow.periodMs = 1000;
    EXPECT_EQ(LeaseWatch_Window(Lease_Format(slow), timing), 6000ms);
    slow.periodMs = 50;
    EXPECT_EQ(LeaseWatch_Window(Lease_Format(slow), timing), 600ms);
    slow.periodMs = 3600000;
    EXPECT_EQ(LeaseWatch_Window(Lease_Format(slow), timing), 60s);
    EXPECT_EQ(LeaseWatch_Window("damaged", timing), 600ms);
}

TEST(Lease, DescribedWithItsOwnClockForPeople) {
    const std::string said = Lease_Describe(Other(0));
    EXPECT_EQ(said.rfind("PID 4321 on host otra-farmacia, lease renewed at ", 0), 0u) << said;
    EXPECT_NE(said.find(" by its clock"), std::string::npos) << said;
    EXPECT_EQ(Lease_DescribeText("garbage"), "a damaged lease");
}

// A machine without an id of its own gets one, made once and kept in the
// working directory, so that every run of the client names it the same.
TEST(Lease, MachineIdIsTheSystemsOrOneKept) {
    ScratchDir dir;
    EXPECT_EQ(Lease_MachineId(dir.path(), "00112233445566778899aabbccddeeff\n"),
              "00112233445566778899aabbccddeeff");
    EXPECT_FALSE(std::filesystem::exists(dir / kMachineIdFileName));
    for (const char* none : {"", "uninitialized\n", "00000000000000000000000000000000"}) {
        SCOPED_TRACE(none);
        const std::string made = Lease_MachineId(dir.path(), none);
        EXPECT_EQ(made.size(), 32u);
        EXPECT_EQ(Lease_MachineId(dir.path(), none), made);
        EXPECT_EQ(ReadTextFile(dir / kMachineIdFileName), made + "\n");
    }
    // Kept ids differ from machine to machine.
    ScratchDir other;
    EXPECT_NE(Lease_MachineId(other.path(), ""), Lease_MachineId(dir.path(), ""));
}

}  // namespace
