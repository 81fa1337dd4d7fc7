// The Prometheus text exposition format (version 0.0.4), as Prometheus and
// the textfile collectors of node_exporter and windows_exporter read it.
//
// Layout: each metric family is a "# HELP" line, a "# TYPE" line, then every
// sample of that family, together (a family's samples never interleave with
// another's). Label values are UTF-8 with "\", the double quote and the line
// feed escaped; help texts escape "\" and the line feed. The whole text ends
// with "# EOF": OpenMetrics requires it and the older format reads it as a
// comment, so a reader can tell a whole file from one cut short.
//
// Values are whole numbers: every figure the client exposes is a count, a
// number of seconds or a 0/1 state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class MetricType { Counter, Gauge };

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Exposition {
  public:
    // Begins a family: its HELP and TYPE lines. Samples follow.
    void Family(std::string_view name, MetricType type, std::string_view help);
    // A sample of the family begun last, named after it.
    void Sample(const MetricLabels& labels, int64_t value);
    // The text, closed by "# EOF".
    std::string Close() const { return text_ + "# EOF\n"; }

  private:
    std::string text_;
    std::string family_;
};

// A label value as the format carries it: a text that is not valid UTF-8 is
// read as Latin-1 (the client's own texts) and converted; then "\", the
// double quote and the line feed are escaped.
std::string METRICS_LabelValue(std::string_view text);

// A help text: "\" and the line feed escaped.
std::string METRICS_HelpText(std::string_view text);
