// What kestrun-sim shows of a board: its status for people and as JSON, and
// its trace, one line or one JSON object per entry.
#pragma once

#include "kestrun_sim/board_state.h"
#include "kestrun_sim/simulated_board.h"

#include <Kestrun_IO.h>

#include <nlohmann/json.hpp>

#include <string>

namespace kestrun::sim::tool {

using Json = nlohmann::ordered_json;

// The board's registers are read as Board_Read_State reports them with
// sim::State_Of (the watchdog's too), so that the item table reads them as
// it reads the library's.
// Every item of the table by its word, with the word of its state: the
// object `kestrun-io status --json` prints.
Json Items_Json(const Board_State &state);

Json Status_Json(const std::string &path, const Status &s);
std::string Status_Text(const std::string &path, const Status &s);

Json Trace_Json(const TraceEntry &e);
std::string Trace_Text(const TraceEntry &e);

// The trace from its start, a header line first unless as JSON; with
// `follow`, new entries as they come until SIGINT or SIGTERM.
void Print_Trace(Board &board, bool asJson, bool follow);

} // namespace kestrun::sim::tool
