// What kestrun-sim shows of a board: its status for people and as JSON, and
// its trace, one line or one JSON object per entry.
#pragma once

#include "kestrun_sim/simulated_board.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrun::sim::tool {

using Json = nlohmann::ordered_json;

Json Status_Json(const std::string &path, const Status &s);
void Print_Status(const std::string &path, const Status &s);

Json Trace_Json(const TraceEntry &e);
std::string Trace_Text(const TraceEntry &e);

// The trace from its start, a header line first unless as JSON; with
// `follow`, new entries as they come until SIGINT or SIGTERM.
void Print_Trace(Board &board, bool asJson, bool follow);

} // namespace kestrun::sim::tool
