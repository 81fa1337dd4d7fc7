// The metrics of each state the status tests build: promtool takes them,
// and they say the client needs a person exactly when the status does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/status.h"
#include "driver/status_metrics.h"
#include "promtool.h"
#include "workdir/counters.h"

inline void ExpectValidMetrics(const WorkDirStatus& status, const std::string& workDir) {
    const ClientMetrics metrics =
        Quelmarin_MetricsOf(status, COUNTERS_Read(workDir), workDir, status.now, "test", "CLI1");
    bool needsAPerson = false;
    for (const auto& [reason, needed] : metrics.needsAPerson) {
        needsAPerson = needsAPerson || needed;
    }
    EXPECT_EQ(needsAPerson, !status.attention.empty());
    EXPECT_EQ(metrics.up, status.lock.held);
    const std::string text = METRICS_Format({metrics});
    const PromtoolCheck check = Promtool_CheckMetrics(text);
    EXPECT_TRUE(!check.available || check.passed) << check.output << "\nin:\n" << text;
}
