/*
 * Runs the locked driver sequences on one shared pair of entry pointers, which Floor_Bind must set
 * first.
 */
#include "direct_ops.h"

namespace {
bench::DirectEntries entries;
std::mutex lock;
} // namespace

// Written without the lock, so bind before other threads call in.
void Floor_Bind(GetPortValFn get, SetPortValFn set) { entries = {get, set}; }
int Floor_Set_Gpo1(int level) { return bench::Direct_Set_Gpo1(entries, lock, level); }
int Floor_Read_Gpi1(void) { return bench::Direct_Read_Gpi1(entries, lock); }
int Floor_Power_On_Delay_Time(int code) { return bench::Direct_Power_On_Delay_Time(entries, lock, code); }
