#include "direct_ops.h"

namespace {
bench::DirectEntries entries;
std::mutex lock;
} // namespace

void floor_bind(GetPortValFn get, SetPortValFn set) { entries = {get, set}; }
int floor_SetGPO1(int level) { return bench::directSetGpo1(entries, lock, level); }
int floor_ReadGPI1(void) { return bench::directReadGpi1(entries, lock); }
int floor_PowerOnDelayTime(int code) { return bench::directPowerOnDelayTime(entries, lock, code); }
