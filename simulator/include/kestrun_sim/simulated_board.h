// The simulated Kestrun board: its five registers, the watchdog, a trace of
// every driver call and injected faults, kept in a state file that every
// process using the same file shares.
//
// Used by the simulator's driver module (the four port-access entries), by
// kestrun-sim, and by tests that want to look at or drive a board directly.
// Every member function of Board is safe to call from several threads and
// processes at once: each one is a single step under the board's lock.
//
// Nobody can wedge a board: a step waits at most STEP_PATIENCE for the lock
// and then throws StateFileError (Busy) naming the process that holds it; a
// lock left by a process that ended, or garbage in its place, is taken over;
// reset() always succeeds quickly. A Board whose file was removed or replaced
// meanwhile throws StateFileError (Gone) from its next step on.
#pragma once

#include <kestrun/board.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrun::sim {

// ---- The board's register map ---------------------------------------------

// The board description's ports and fields as the plain numbers the model
// switches on and masks with.
inline constexpr std::uint16_t PORT_LED_STATUS = board::PORT_LED_STATUS.address;
inline constexpr std::uint16_t PORT_GPIO = board::PORT_GPIO.address;
inline constexpr std::uint16_t PORT_WDT = board::PORT_WDT.address;
inline constexpr std::uint16_t PORT_CFG_INDEX = board::PORT_CFG_INDEX.address;
inline constexpr std::uint16_t PORT_CFG_DATA = board::PORT_CFG_DATA.address;

inline constexpr std::uint8_t CFG_REG_WIRELESS = board::CFG_REG_WIRELESS.number;
inline constexpr std::uint8_t CFG_REG_POWER_DELAY = board::CFG_REG_POWER_DELAY.number;

inline constexpr std::uint8_t LED_MODE = board::LED_MODE.mask, IGNITION = board::IGNITION.mask;
inline constexpr std::uint8_t GPO_MASK = board::GPO_MASK, GPI_MASK = board::GPI_MASK;
inline constexpr std::uint8_t WDT_CODE = board::WDT_TIMEOUT.mask, WDT_ENABLE = board::WDT_ENABLE.mask;
inline constexpr std::uint8_t WWAN_POWER = board::WWAN_POWER.mask, WLAN_POWER = board::WLAN_POWER.mask;
inline constexpr std::uint8_t POWER_OFF_CODE = board::POWER_OFF_TIME.mask, POWER_ON_CODE = board::POWER_ON_TIME.mask;
inline constexpr std::uint8_t POWER_OFF_ENABLE = board::POWER_OFF_ENABLE.mask,
                              POWER_ON_ENABLE = board::POWER_ON_ENABLE.mask;

// The texts the control panel's lists show for each code: the labels of
// board::WATCHDOG_TIMES, POWER_ON_TIMES, POWER_OFF_TIMES and LED_MODE_LABELS.
const char *Watchdog_Timeout_Label(unsigned code);
const char *Power_On_Delay_Label(unsigned code);
const char *Power_Off_Delay_Label(unsigned code);
const char *Led_Mode_Label(bool umts);

struct Registers {
    std::uint8_t ledStatus = 0; // PORT_LED_STATUS as a read returns it (ignition included)
    std::uint8_t gpio = 0;      // PORT_GPIO as a read returns it (inputs included)
    std::uint8_t wdt = 0;       // PORT_WDT
    std::uint8_t cfgIndex = 0;  // the bank index register behind PORT_CFG_INDEX
    std::array<std::uint8_t, 256> bank{};
};

// ---- Inputs driven from outside the board -----------------------------------

enum class Input { Gpi1, Gpi2, Gpi3, Gpi4, Ignition };

struct InputLevel {
    Input input;
    bool high; // for the ignition: on
};

// ---- Fault injection ---------------------------------------------------------

enum class FaultKind { Init, Read, Write };

struct PortFault {
    bool active = false;
    std::optional<std::uint16_t> port; // only this port; none: every port
};

struct Faults {
    bool init = false; // InitializeWinIo fails
    PortFault read;    // GetPortVal fails
    PortFault write;   // SetPortVal fails
};

// ---- Watchdog -------------------------------------------------------------------

struct Watchdog {
    bool enabled = false;
    unsigned code = 0;
    unsigned timeoutSeconds = 1;             // board::WATCHDOG_TIMES[code], in seconds
    std::optional<double> secondsLeft;       // while enabled
    std::uint64_t resets = 0;                // board resets by time-out since the last full reset
    std::optional<std::int64_t> lastResetNs; // Unix time of the last one, in ns
};

// ---- Trace ------------------------------------------------------------------------

enum class Entry : std::uint8_t {
    InitializeWinIo = 1,
    ShutdownWinIo = 2,
    GetPortVal = 3,
    SetPortVal = 4,
    WatchdogReset = 5, // not a driver call: the board reset itself (PORT_WDT, value as it was)
};
const char *Entry_Name(Entry entry);

struct TraceEntry {
    std::uint64_t seq = 0;   // 1, 2, ... since the last reset; never reused until then
    std::int64_t timeNs = 0; // Unix time in ns
    std::uint32_t pid = 0;   // calling process; 0 for the board's own events
    Entry entry = Entry::InitializeWinIo;
    std::uint8_t size = 0; // bytes asked for (0 for Initialize/Shutdown)
    std::uint16_t port = 0;
    std::uint32_t value = 0;  // written, or read (0 when the read failed)
    std::uint32_t result = 0; // the driver result returned (1 success)
};

struct Status {
    Registers registers;
    Watchdog watchdog;
    Faults faults;
};

// ---- Time --------------------------------------------------------------------------

struct Time {
    std::int64_t monotonicNs; // steady, shared by every process of the machine
    std::int64_t realtimeNs;  // Unix time
};

// The board's sense of time; tests may give a board a clock of their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Time Now() const = 0;
};
const Clock &System_Clock();

// ---- State file ---------------------------------------------------------------------

// A state file that cannot be used. what() says what is wrong and how to
// get a working board again; the file is left as it is.
class StateFileError : public std::runtime_error {
public:
    // Busy: another process holds the board's lock and does not let go (for
    // instance, it was stopped). Gone: the state file was removed or replaced
    // since this Board opened it; the board it drove is no one's any more.
    enum class Problem { Io, NotOurs, Truncated, OtherVersion, OtherLayout, Busy, Gone };
    StateFileError(Problem problem, const std::string &message) : std::runtime_error(message), problem_(problem) {}
    Problem Problem_Kind() const { return problem_; }

private:
    Problem problem_;
};

// The state file to use: `explicitPath` when given, else $KESTRUN_SIM_STATE,
// else $XDG_RUNTIME_DIR/kestrun-sim/board.state, else a private per-user
// folder under $TMPDIR (or /tmp). Makes the default folder (owner-only)
// when missing. Throws StateFileError when no safe location exists.
std::string Resolve_State_Path(const std::optional<std::string> &explicitPath = std::nullopt);

// ---- The board ------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds STEP_PATIENCE{1000};
inline constexpr std::chrono::milliseconds RESET_PATIENCE{300};

class Board {
public:
    // Opens the state file at `path`, creating it with power-on values and
    // owner-only permissions when missing. Throws StateFileError for a file
    // that is not a state file of this version (never overwriting it).
    static std::unique_ptr<Board> Open(const std::string &path, const Clock &clock = System_Clock());

    // Replaces a state file of ours (any version, even truncated) by a fresh
    // board; refuses, with StateFileError, a file that is not ours.
    static std::unique_ptr<Board> Recreate(const std::string &path, const Clock &clock = System_Clock());

    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &Path() const;

    // The four port-access entries, with the driver contract's results
    // (1 success, 0 failure). Each call is traced.
    std::uint32_t Initialize();
    std::uint32_t Shutdown();
    std::uint32_t Get_Port(std::uint16_t port, std::uint32_t *value, std::uint8_t size);
    std::uint32_t Set_Port(std::uint16_t port, std::uint32_t value, std::uint8_t size);

    // The board as it is now, without touching it (a status read is not a
    // port access: it neither restarts the watchdog nor is traced).
    Status Read_Status();

    void Set_Inputs(const std::vector<InputLevel> &levels); // all at once
    void Fail(FaultKind kind, std::optional<std::uint16_t> port = std::nullopt);
    void Heal();
    // A fresh board: power-on values, default inputs, no resets, no faults,
    // empty trace. In place when the board's lock can be had within
    // RESET_PATIENCE, so that programs running on the board see the fresh
    // board; otherwise (its holder was stopped, say) a new file takes the
    // path, this Board moves to it, and the programs on the old file are told
    // (Gone) on their next access.
    void Reset();

    // Trace entries with seq > afterSeq still held (oldest first). `dropped`
    // counts entries after afterSeq that the ring has already overwritten.
    // An afterSeq beyond the trace (it restarted with a reset since) reads
    // the trace from its start.
    std::vector<TraceEntry> Trace(std::uint64_t afterSeq = 0, std::uint64_t *dropped = nullptr);
    void Clear_Trace();
    // How many entries the trace holds at most.
    static std::size_t Trace_Capacity();

    struct Impl;

private:
    // Maps the state file; `replace` starts it afresh at power-on values.
    Board(const std::string &path, const Clock &clock, bool replace);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrun::sim
