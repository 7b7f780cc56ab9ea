#pragma once

#include <string>

#include "state.h"

/// The progress document of the current run (GET /api/progress): its
/// number, phase, action and outcome (null while under way), where its log
/// begins and ends, the log part asked for, the steps (id, Italian label,
/// state), each service's download and start-up, the overall percentage
/// (null when it cannot be told), the bytes downloaded of those known so far
/// ("download": bytesDone, bytesKnown), what the run waits for, and its error,
/// diagnosis, advice (runAdvice) and address; for an update, whether it
/// rolled back ("rolledBack"). One JSON object; bytes that are not valid
/// UTF-8 become U+FFFD.
std::string progressDocument(const runView& run, const std::string& workDir);
