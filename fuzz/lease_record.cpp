// The lease record reader on arbitrary bytes: a record it accepts is exactly
// one this client or an earlier one could have written (the writer's text of
// what was read is the bytes read), and a record the writer writes reads back
// as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "driver/lease.h"
#include "fuzz_support.h"

namespace {

bool Same(const LeaseRecord& a, const LeaseRecord& b) {
    return a.machine == b.machine && a.host == b.host && a.boot == b.boot && a.pids == b.pids &&
           a.pid == b.pid && a.token == b.token && a.count == b.count && a.periodMs == b.periodMs &&
           a.started == b.started && a.renewed == b.renewed && a.released == b.released;
}

// Numbers as the writer's clock and counters give them: at most 18 digits.
constexpr int64_t kLargest = 999999999999999999;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (std::optional<LeaseRecord> record = Lease_Parse(text)) {
        if (Lease_Format(*record) != text && Lease_FormatEarlier(*record) != text)
            fuzz::Fail("the lease reader accepts a record no writer could have written");
    }

    // A record made of the bytes, as the writer writes it.
    FuzzedDataProvider input(data, size);
    LeaseRecord made;
    made.machine = input.ConsumeRandomLengthString(80);
    made.host = input.ConsumeRandomLengthString(80);
    made.boot = input.ConsumeRandomLengthString(80);
    made.pids = input.ConsumeRandomLengthString(80);
    made.token = input.ConsumeRandomLengthString(80);
    made.pid = static_cast<long>(input.ConsumeIntegral<uint32_t>() & 0x7fffffff);
    made.count = static_cast<uint64_t>(input.ConsumeIntegralInRange<int64_t>(0, kLargest));
    made.periodMs = input.ConsumeIntegralInRange<int64_t>(0, kLargest);
    made.started = input.ConsumeIntegralInRange<int64_t>(0, kLargest);
    made.renewed = input.ConsumeIntegralInRange<int64_t>(0, kLargest);
    made.released = input.ConsumeBool();
    const bool earlier = input.ConsumeBool();
    if (earlier) {
        made.machine = made.pids = made.token = "";
        made.count = 0;
        made.periodMs = 0;
    }
    const std::string written = earlier ? Lease_FormatEarlier(made) : Lease_Format(made);
    if (written.size() != (earlier ? 256 : kLeaseRecordSize))
        fuzz::Fail("a lease record is not of the fixed length");
    std::optional<LeaseRecord> read = Lease_Parse(written);
    if (!read)
        fuzz::Fail("a lease record the writer wrote does not read back", written);
    if ((earlier ? Lease_FormatEarlier(*read) : Lease_Format(*read)) != written ||
        read->pid != made.pid || read->count != made.count || read->periodMs != made.periodMs ||
        read->started != made.started || read->renewed != made.renewed ||
        read->released != made.released) {
        fuzz::Fail("a lease record reads back as another", written);
    }
    std::optional<LeaseRecord> again = Lease_Parse(written);
    if (!again || !Same(*again, *read))
        fuzz::Fail("a lease record read back does not read back again");
    return 0;
}
