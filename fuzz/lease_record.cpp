// The lease record reader on arbitrary bytes: a record it accepts is exactly
// one the writer could have written (the writer's text of what was read is
// the bytes read), and a record the writer writes reads back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "driver/lease.h"
#include "fuzz_support.h"

namespace {

bool Same(const LeaseRecord& a, const LeaseRecord& b) {
    return a.host == b.host && a.boot == b.boot && a.pid == b.pid && a.started == b.started &&
           a.renewed == b.renewed && a.released == b.released;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (std::optional<LeaseRecord> record = Lease_Parse(text)) {
        if (Lease_Format(*record) != text)
            fuzz::Fail("the lease reader accepts a record the writer could not have written");
    }

    // A record made of the bytes, as the writer writes it.
    FuzzedDataProvider input(data, size);
    LeaseRecord made;
    made.host = input.ConsumeRandomLengthString(80);
    made.boot = input.ConsumeRandomLengthString(80);
    made.pid = static_cast<long>(input.ConsumeIntegral<uint32_t>() & 0x7fffffff);
    made.started = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    made.renewed = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    made.released = input.ConsumeBool();
    const std::string written = Lease_Format(made);
    if (written.size() != kLeaseRecordSize)
        fuzz::Fail("a lease record is not of the fixed length");
    std::optional<LeaseRecord> read = Lease_Parse(written);
    if (!read)
        fuzz::Fail("a lease record the writer wrote does not read back");
    if (Lease_Format(*read) != written || read->pid != made.pid || read->started != made.started ||
        read->renewed != made.renewed || read->released != made.released) {
        fuzz::Fail("a lease record reads back as another");
    }
    std::optional<LeaseRecord> again = Lease_Parse(Lease_Format(*read));
    if (!again || !Same(*again, *read))
        fuzz::Fail("a lease record read back does not read back again");
    return 0;
}
