// The test driver's control block: what the driver module does, and a record
// of every call it got. It lives in a library of its own, so that it outlives
// every load and unload of the driver module that the tests provoke.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#if !defined(_WIN32)
#define TESTDRV_API __attribute__((visibility("default")))
#elif defined(TESTDRV_BUILDING)
#define TESTDRV_API __declspec(dllexport)
#else
#define TESTDRV_API __declspec(dllimport)
#endif

namespace testdrv {

// The board's ports and configuration bank registers, as tests name them.
constexpr std::uint16_t LED = 0xEE0, GPIO = 0xEE4, WDT = 0xEE5, IDX = 0x72, DATA = 0x73;
constexpr std::uint8_t WIRELESS = 0xE6, DELAY = 0xE7;

enum class Entry { Initialize, Shutdown, GetPort, SetPort };

struct Call {
    Entry entry;
    std::uint16_t port = 0;
    std::uint32_t value = 0;
    std::uint8_t size = 0;
    bool operator==(const Call &) const = default;
};

TESTDRV_API std::ostream &operator<<(std::ostream &out, const Call &call);

inline Call Init() { return {Entry::Initialize}; }
inline Call Shutdown() { return {Entry::Shutdown}; }
inline Call Get(std::uint16_t port) { return {Entry::GetPort, port, 0, 1}; }
inline Call Set(std::uint16_t port, std::uint32_t value) { return {Entry::SetPort, port, value, 1}; }

// Ports are plain latches, apart from the configuration bank: a write of
// port 0x72 selects a bank byte that port 0x73 reads and writes. A write the
// driver reports as failed changes nothing.
struct TESTDRV_API Control {
    std::mutex mutex;
    bool recording = true;
    std::vector<Call> calls;

    std::uint32_t initResult = 1;
    std::uint32_t getResult = 1;
    std::uint32_t setResult = 1;
    std::map<std::uint16_t, std::uint32_t> getResultFor; // per-port overrides
    std::map<std::uint16_t, std::uint32_t> setResultFor;
    std::map<std::uint16_t, std::deque<std::uint32_t>> setResultsNext; // used up first, in order
    std::uint32_t readHighBits = 0;                                    // OR-ed into every value read
    bool yieldBetweenCalls = false;                                    // widens race windows for thread tests

    std::array<std::uint8_t, 0x10000> ports{};
    std::array<std::uint8_t, 256> bank{};
    std::uint8_t bankIndex = 0;

    int loads = 0;   // driver module constructors run
    int unloads = 0; // driver module destructors run

    // Back to defaults; the load counters are kept.
    void Reset();
};

TESTDRV_API Control &Control_Block();

// Shorthands for tests, each under the control block's lock.
inline std::vector<Call> Calls()
{
    std::lock_guard lock(Control_Block().mutex);
    return Control_Block().calls;
}

inline void Clear_Calls()
{
    std::lock_guard lock(Control_Block().mutex);
    Control_Block().calls.clear();
}

// Driver modules currently loaded in this process.
inline int Resident()
{
    std::lock_guard lock(Control_Block().mutex);
    return Control_Block().loads - Control_Block().unloads;
}

} // namespace testdrv
