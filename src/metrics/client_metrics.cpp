/*
 * Turns client records into Prometheus text by walking one static table of metric families. Each
 * row pairs a family's name, type and help text with a function that writes one client's samples
 * of it. METRICS_Format announces a family, runs its function on each client in turn, then moves
 * to the next row. A new metric is therefore a new row here, fed by a field of ClientMetrics. A
 * row may write one sample for a client, several, or none when the figure is unknown.
 */
#include "metrics/client_metrics.h"

#include <functional>

#include "metrics/exposition.h"

namespace {

// Labels are written in this order, and with() puts a family's own label behind them, so a change
// here shows in each sample line.
MetricLabels labelsOf(const ClientMetrics& client) {
    return {{"instance_name", client.instance}, {"client", client.client}};
}

// Takes the list by value, so the temporary from labelsOf() is extended and handed back:
// with(labelsOf(c), "outcome", "refused") gives instance_name, client, outcome. It does not look
// for a name already in the list; callers must pass a new one.
MetricLabels with(MetricLabels labels, const char* name, const std::string& value) {
    labels.emplace_back(name, value);
    return labels;
}

// The name and help are bare pointers, so they must outlive the table; the string literals used
// below do.
struct Family {
    const char* name;
    MetricType type;
    const char* help;
    // Writes the client's samples of this family.
    std::function<void(Exposition&, const ClientMetrics&)> samples;
};

// One unlabelled sample a client.
Family simple(const char* name, MetricType type, const char* help,
              int64_t (*value)(const ClientMetrics&)) {
    // Captures the pointer by copy, because the parameter is gone by the time the table is used.
    // Only a lambda without captures converts to that pointer type, and it must return exactly
    // int64_t: that is why the getter for `up`, whose 1 and 0 are ints, spells out its return
    // type.
    return {name, type, help, [value](Exposition& out, const ClientMetrics& client) {
                out.Sample(labelsOf(client), value(client));
            }};
}

// Built on the first call and shared afterwards; the order of the rows is the order of the
// families in the text.
const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"quelmarin_build_info", MetricType::Gauge,
         "The version of the program that gathered these figures; always 1.",
         [](Exposition& out, const ClientMetrics& c) {
             // The information is in the label; the value is a constant.
             out.Sample(with(labelsOf(c), "version", c.version), 1);
         }},
        simple("quelmarin_client_up", MetricType::Gauge,
               "1 while a client holds its working directory, 0 when none runs.",
               [](const ClientMetrics& c) -> int64_t { return c.up ? 1 : 0; }),
        simple("quelmarin_requests_waiting", MetricType::Gauge,
               "Request files waiting in the input directory.",
               [](const ClientMetrics& c) { return c.requestsWaiting; }),
        simple("quelmarin_requests_waiting_oldest_age_seconds", MetricType::Gauge,
               "Age of the oldest request file waiting in the input directory; 0 with none.",
               [](const ClientMetrics& c) { return c.oldestWaitingAge; }),
        {"quelmarin_requests_total", MetricType::Counter,
         "Requests answered, by outcome: accepted or refused by the gateway, timed_out (sent, no "
         "answer in time) and own_number (no gateway answer) answered with the client's own "
         "authorization number, error (refused by the client before sending).",
         [](Exposition& out, const ClientMetrics& c) {
             // All five outcomes are written even at 0, so each series exists before its first
             // event.
             const std::pair<const char*, int64_t> outcomes[] = {
                 {"accepted", c.accepted},    {"refused", c.refused}, {"timed_out", c.timedOut},
                 {"own_number", c.ownNumber}, {"error", c.errors},
             };
             for (const auto& [outcome, count] : outcomes) {
                 out.Sample(with(labelsOf(c), "outcome", outcome), count);
             }
         }},
        simple("quelmarin_own_numbers_total", MetricType::Counter,
               "Authorization numbers the client gave by itself (stand-in authorizations).",
               [](const ClientMetrics& c) { return c.ownNumbersGiven; }),
        simple("quelmarin_own_number_last", MetricType::Gauge,
               "Sequence number of the last stand-in authorization given this year; 0 with none.",
               [](const ClientMetrics& c) { return c.lastOwnNumber; }),
        simple("quelmarin_queue_records", MetricType::Gauge,
               "Stand-in authorizations queued, waiting to be forwarded to the gateway.",
               [](const ClientMetrics& c) { return c.queued; }),
        simple("quelmarin_queue_oldest_age_seconds", MetricType::Gauge,
               "Time since the oldest queued stand-in authorization was given; 0 with none.",
               [](const ClientMetrics& c) { return c.queueOldestAge; }),
        simple("quelmarin_queue_forwarded_total", MetricType::Counter,
               "Queued stand-in authorizations sent to the gateway.",
               [](const ClientMetrics& c) { return c.forwarded; }),
        {"quelmarin_queue_forward_answers_total", MetricType::Counter,
         "The gateway's answers to forwarded stand-in authorizations: accepted (the record leaves "
         "the queue) or refused (it stays queued).",
         [](Exposition& out, const ClientMetrics& c) {
             out.Sample(with(labelsOf(c), "outcome", "accepted"), c.forwardAccepted);
             out.Sample(with(labelsOf(c), "outcome", "refused"), c.forwardRefused);
         }},
        simple("quelmarin_queue_records_refused_repeatedly", MetricType::Gauge,
               "Queued stand-in authorizations the gateway refused often enough, or for long "
               "enough, to need a person.",
               [](const ClientMetrics& c) { return c.refusedRepeatedly; }),
        simple("quelmarin_queue_records_set_aside", MetricType::Gauge,
               "Queue records that can never be sent, kept aside for a person.",
               [](const ClientMetrics& c) { return c.neverSendable; }),
        simple("quelmarin_responses_held", MetricType::Gauge,
               "Responses waiting for the output directory to take them.",
               [](const ClientMetrics& c) { return c.heldResponses; }),
        simple("quelmarin_requests_interrupted", MetricType::Gauge,
               "Requests cut short without an answer, waiting to be resubmitted.",
               [](const ClientMetrics& c) { return c.interrupted; }),
        simple("quelmarin_files_set_aside", MetricType::Gauge,
               "Request files set aside as unreadable in the input directory.",
               [](const ClientMetrics& c) { return c.setAside; }),
        {"quelmarin_gateway_last_contact_timestamp_seconds", MetricType::Gauge,
         "When a gateway last answered (Unix time); absent when none ever did.",
         [](Exposition& out, const ClientMetrics& c) {
             // A written 0 would read as a last contact in 1970, so the sample is left out
             // instead.
             if (c.lastGatewayContact != 0) {
                 out.Sample(labelsOf(c), c.lastGatewayContact);
             }
         }},
        {"quelmarin_gateway_reachable", MetricType::Gauge,
         "1 when the client's last attempt reached a gateway, 0 when it did not; absent before "
         "any attempt.",
         [](Exposition& out, const ClientMetrics& c) {
             // Three states: 0 is a real answer and must be written, so only the negative value is
             // left out.
             if (c.gatewayReachable >= 0) {
                 out.Sample(labelsOf(c), c.gatewayReachable);
             }
         }},
        {"quelmarin_needs_person", MetricType::Gauge,
         "1 for each reason the client needs a person (as quelmarin --status tells), else 0.",
         [](Exposition& out, const ClientMetrics& c) {
             // Reasons that do not apply are written as 0 rather than dropped. Reasons must differ
             // within a client, or two samples would carry the same labels.
             for (const auto& [reason, needed] : c.needsAPerson) {
                 out.Sample(with(labelsOf(c), "reason", reason), needed ? 1 : 0);
             }
         }},
    };
    return all;
}

}  // namespace

// Clients must differ in instance or client name, or their samples would have identical labels.
// With no clients the families are still announced, without samples.
std::string METRICS_Format(const std::vector<ClientMetrics>& clients) {
    Exposition out;
    for (const Family& family : families()) {
        out.Family(family.name, family.type, family.help);
        // Clients are the inner loop because the format wants a family's samples together: for
        // clients a and b, a family gives a's samples, then b's, before the next family begins.
        for (const ClientMetrics& client : clients) {
            family.samples(out, client);
        }
    }
    return out.Close();
}
