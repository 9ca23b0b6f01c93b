// What kestrun-sim shows of a board: its status for people and as JSON, and
// its trace, one line or one JSON object per entry.
#pragma once

#include "kestrun_sim/board.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrun::sim::tool {

using json = nlohmann::ordered_json;

json statusJson(const std::string &path, const Status &s);
void printStatus(const std::string &path, const Status &s);

json traceJson(const TraceEntry &e);
std::string traceText(const TraceEntry &e);

// The trace from its start, a header line first unless as JSON; with
// `follow`, new entries as they come until SIGINT or SIGTERM.
void printTrace(Board &board, bool asJson, bool follow);

} // namespace kestrun::sim::tool
