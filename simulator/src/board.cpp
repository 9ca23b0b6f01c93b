// The board model over the shared state file. Every step takes the board's
// lock, first lets the watchdog catch up with the time that passed (there is
// no thread: time is settled lazily on each step), then does its work.
#include "kestrun_sim/board.h"

#include "layout.h"
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace kestrun::sim {

using layout::SharedBoard;

namespace {

constexpr std::int64_t NS_PER_S = 1'000'000'000;

// Inputs as a board fresh from the factory sees them: GPI lines low, the
// ignition on (the board runs with the key turned).
constexpr std::uint8_t DEFAULT_LED_STATUS = IGNITION;
constexpr std::uint8_t DEFAULT_GPIO = 0;

std::int64_t Timeout_Ns(std::uint8_t wdt)
{
    return std::chrono::nanoseconds(board::WATCHDOG_TIMES[board::WDT_TIMEOUT.Get(wdt)].time).count();
}

// a - b for any two times the file may hold, without overflow: the exact
// difference when it fits, else the nearest value that does.
std::int64_t Difference(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return a > b ? INT64_MAX : INT64_MIN;
    return result;
}

void Append_Trace(SharedBoard &b, TraceEntry entry)
{
    entry.seq = b.nextSeq;
    // The entry is complete before nextSeq admits it: a process that dies in
    // between leaves no half entry in the trace.
    b.ring[(entry.seq - 1) % layout::TRACE_CAPACITY] = entry;
    b.nextSeq = entry.seq + 1;
}

// What a time-out does: the board restarts. The chipset's registers go back
// to their power-on values; the input lines keep the level driven from
// outside, and the configuration bank, battery-backed CMOS, keeps its bytes.
void Watchdog_Reset(SharedBoard &b)
{
    b.ledStatus &= IGNITION;
    b.gpio &= GPI_MASK;
    b.wdt = 0;
    b.cfgIndex = 0;
}

void Settle(SharedBoard &b, const Time &now)
{
    if ((b.wdt & WDT_ENABLE) == 0)
        return;
    // A count started in an earlier run of the machine: its clock is gone.
    if (now.monotonicNs < b.wdtKickNs)
        b.wdtKickNs = now.monotonicNs;
    // The start time comes from the file and may be anything; the count has
    // run for at least 0 ns, measured without overflow.
    const std::int64_t running = Difference(now.monotonicNs, b.wdtKickNs);
    const std::int64_t timeout = Timeout_Ns(b.wdt);
    if (running < timeout)
        return;
    const std::uint8_t was = b.wdt;
    const std::int64_t when = Difference(now.realtimeNs, running - timeout);
    Watchdog_Reset(b);
    ++b.resets;
    b.lastResetNs = when;
    Append_Trace(b, TraceEntry{0, when, 0, Entry::WatchdogReset, 1, PORT_WDT, was, 1});
}

void Fresh_Board(SharedBoard &b, const Time &now)
{
    b.ledStatus = DEFAULT_LED_STATUS;
    b.gpio = DEFAULT_GPIO;
    b.wdt = 0;
    b.cfgIndex = 0;
    std::memset(b.bank, 0, sizeof b.bank);
    b.wdtKickNs = now.monotonicNs;
    b.resets = 0;
    b.lastResetNs = 0;
    b.failInit = b.failRead = b.failWrite = 0;
    b.failReadPort = b.failWritePort = 0;
    b.nextSeq = 1;
    b.firstSeq = 1;
}

bool Fault_Hits(std::uint8_t mode, std::uint16_t faultPort, std::uint16_t port)
{
    return mode == 1 || (mode == 2 && faultPort == port);
}

bool Decoded(std::uint16_t port)
{
    return port == PORT_LED_STATUS || port == PORT_GPIO || port == PORT_WDT || port == PORT_CFG_INDEX ||
           port == PORT_CFG_DATA;
}

std::uint8_t Read_Register(SharedBoard &b, std::uint16_t port, const Time &now)
{
    switch (port) {
    case PORT_LED_STATUS: return b.ledStatus;
    case PORT_GPIO: return b.gpio;
    case PORT_WDT:
        // The board restarts the watchdog count on every read of its register.
        b.wdtKickNs = now.monotonicNs;
        return b.wdt;
    case PORT_CFG_INDEX: return b.cfgIndex;
    default: return b.bank[b.cfgIndex];
    }
}

void Write_Register(SharedBoard &b, std::uint16_t port, std::uint8_t value, const Time &now)
{
    switch (port) {
    case PORT_LED_STATUS:
        // The ignition bit is an input: a write cannot change it.
        b.ledStatus = static_cast<std::uint8_t>((value & ~IGNITION) | (b.ledStatus & IGNITION));
        break;
    case PORT_GPIO:
        // GPI1-4 are inputs: only the outputs latch what is written.
        b.gpio = static_cast<std::uint8_t>((value & GPO_MASK) | (b.gpio & GPI_MASK));
        break;
    case PORT_WDT:
        // Enabling the watchdog starts its count.
        if ((b.wdt & WDT_ENABLE) == 0 && (value & WDT_ENABLE) != 0)
            b.wdtKickNs = now.monotonicNs;
        b.wdt = value;
        break;
    case PORT_CFG_INDEX: b.cfgIndex = value; break;
    default: b.bank[b.cfgIndex] = value; break;
    }
}

std::string Describe_Size(std::size_t actual, std::size_t expected)
{
    return std::to_string(actual) + " of " + std::to_string(expected) + " bytes";
}

std::string Reset_Hint(const std::string &path)
{
    return "run 'kestrun-sim reset --state " + path + "' to start a fresh board there";
}

// Whether the file at `data` (`size` bytes) is a state file of this build;
// repairs the lock of a file last used in an earlier run of the machine.
void Check_State_File(const std::string &path, void *data, std::size_t size, const Clock &clock)
{
    using Problem = StateFileError::Problem;
    const auto *bytes = static_cast<const unsigned char *>(data);
    if (size == 0)
        throw StateFileError(Problem::Truncated,
                             path + " is empty, not a board; " + Reset_Hint(path) + " (the file was left as it is)");
    if (size < sizeof layout::MAGIC || std::memcmp(bytes, layout::MAGIC, sizeof layout::MAGIC) != 0)
        throw StateFileError(Problem::NotOurs,
                             path + " is not a kestrun-sim state file and was left as it is; point --state or "
                                    "KESTRUN_SIM_STATE at another file, or remove this one");
    if (size < sizeof(layout::Header))
        throw StateFileError(Problem::Truncated, path + " is truncated (" + Describe_Size(size, sizeof(SharedBoard)) +
                                                     "); " + Reset_Hint(path) + " (the file was left as it is)");
    layout::Header header;
    std::memcpy(&header, data, sizeof header);
    if (header.version != layout::VERSION)
        throw StateFileError(Problem::OtherVersion,
                             path + " is a state file of version " + std::to_string(header.version) +
                                 ", this simulator reads version " + std::to_string(layout::VERSION) + "; " +
                                 Reset_Hint(path) + " (the file was left as it is)");
    if (header.headerSize != sizeof(layout::Header) || header.fileSize != sizeof(SharedBoard) ||
        header.abi != layout::ABI)
        throw StateFileError(Problem::OtherLayout,
                             path + " was made by a simulator built differently (32/64-bit or another layout); " +
                                 Reset_Hint(path) + " (the file was left as it is)");
    if (size < sizeof(SharedBoard))
        throw StateFileError(Problem::Truncated, path + " is truncated (" + Describe_Size(size, sizeof(SharedBoard)) +
                                                     "); " + Reset_Hint(path) + " (the file was left as it is)");

    auto &board = *static_cast<SharedBoard *>(data);
    const std::string boot = platform::Boot_Id();
    char current[layout::BOOT_ID_SIZE] = {};
    std::memcpy(current, boot.data(), std::min(boot.size(), sizeof current - 1));
    if (std::memcmp(current, board.header.bootId, sizeof current) != 0) {
        // No process of an earlier run can still hold the lock, whatever its
        // word says; nor does the watchdog's monotonic start time mean
        // anything now.
        platform::Lock_Init(board.lock);
        board.wdtKickNs = clock.Now().monotonicNs;
        std::memcpy(board.header.bootId, current, sizeof current);
    }
}

void Fill_State_File(void *data, const Clock &clock)
{
    auto &board = *static_cast<SharedBoard *>(data);
    std::memcpy(board.header.magic, layout::MAGIC, sizeof layout::MAGIC);
    board.header.version = layout::VERSION;
    board.header.headerSize = sizeof(layout::Header);
    board.header.fileSize = sizeof(SharedBoard);
    board.header.abi = layout::ABI;
    const std::string boot = platform::Boot_Id();
    std::memcpy(board.header.bootId, boot.data(), std::min(boot.size(), layout::BOOT_ID_SIZE - 1));
    platform::Lock_Init(board.lock);
    Fresh_Board(board, clock.Now());
}

// One mapping of the state file. A reset that has to replace the file makes
// a new one; the old stays mapped until the Board goes, so that a step still
// running on it in another thread finishes safely.
struct View {
    std::unique_ptr<platform::Mapping> mapping;
    SharedBoard *board = nullptr;
    // Monotonic time the file was last found still at its path; whether it
    // was not.
    std::atomic<std::int64_t> checkedNs{0};
    std::atomic<bool> lost{false};
};

// How often a step makes sure that its file is still the board at its path.
constexpr std::int64_t STILL_THERE_CHECK_NS = 50'000'000;

} // namespace

struct Board::Impl {
    std::string path;
    const Clock *clock = nullptr;
    std::atomic<View *> current{nullptr};
    std::mutex viewsLock;
    std::vector<std::unique_ptr<View>> views;

    void Map(bool replace)
    {
        auto view = std::make_unique<View>();
        view->mapping = platform::Map_State_File(
            path, sizeof(SharedBoard), [&](void *data) { Fill_State_File(data, *clock); },
            [&](void *data, std::size_t size) { Check_State_File(path, data, size, *clock); }, replace);
        view->board = static_cast<SharedBoard *>(view->mapping->Data());
        view->checkedNs = INT64_MIN; // the first step makes sure
        std::lock_guard lock(viewsLock);
        views.push_back(std::move(view));
        current.store(views.back().get(), std::memory_order_release);
    }
};

namespace {

// One step on the board: the board's lock held, the time read under it
// (so that trace times run in step with seq), the file known to be still the
// board at its path.
class Step {
public:
    explicit Step(Board::Impl &impl) : view_(*impl.current.load(std::memory_order_acquire))
    {
        std::string holder;
        if (!platform::Lock_Acquire(view_.board->lock, *view_.mapping, STEP_PATIENCE, holder))
            throw StateFileError(StateFileError::Problem::Busy,
                                 "the board in " + impl.path + " is busy: " + holder + " has held its lock for over " +
                                     std::to_string(STEP_PATIENCE.count()) + " ms; 'kestrun-sim reset --state " +
                                     impl.path + "' gives the board a fresh start");
        now_ = impl.clock->Now();
        if (!Still_There(impl)) {
            platform::Lock_Release(view_.board->lock);
            throw StateFileError(StateFileError::Problem::Gone,
                                 impl.path + " was removed or replaced since this program opened it: the board it "
                                             "was driving is gone (start the program again, or initialise the "
                                             "driver again, to use the board there now)");
        }
    }
    ~Step() { platform::Lock_Release(view_.board->lock); }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

    SharedBoard &Shared() { return *view_.board; }
    const Time &Now() const { return now_; }

private:
    bool Still_There(Board::Impl &impl)
    {
        if (view_.lost.load(std::memory_order_relaxed))
            return false;
        const std::int64_t since = Difference(now_.monotonicNs, view_.checkedNs.load(std::memory_order_relaxed));
        if (since >= 0 && since < STILL_THERE_CHECK_NS)
            return true;
        view_.checkedNs.store(now_.monotonicNs, std::memory_order_relaxed);
        if (view_.mapping->Still_At(impl.path))
            return true;
        view_.lost.store(true, std::memory_order_relaxed);
        return false;
    }

    View &view_;
    Time now_{};
};

} // namespace

const char *Watchdog_Timeout_Label(unsigned code)
{
    return board::WATCHDOG_TIMES[code % board::WATCHDOG_TIMES.size()].label.data();
}
const char *Power_On_Delay_Label(unsigned code)
{
    return board::POWER_ON_TIMES[code % board::POWER_ON_TIMES.size()].label.data();
}
const char *Power_Off_Delay_Label(unsigned code)
{
    return board::POWER_OFF_TIMES[code % board::POWER_OFF_TIMES.size()].label.data();
}
const char *Led_Mode_Label(bool umts) { return board::LED_MODE_LABELS[umts ? 1 : 0].data(); }

const char *Entry_Name(Entry entry)
{
    switch (entry) {
    case Entry::InitializeWinIo: return "InitializeWinIo";
    case Entry::ShutdownWinIo: return "ShutdownWinIo";
    case Entry::GetPortVal: return "GetPortVal";
    case Entry::SetPortVal: return "SetPortVal";
    case Entry::WatchdogReset: return "WatchdogReset";
    }
    return "?";
}

namespace {
class SystemClock final : public Clock {
public:
    Time Now() const override { return platform::Now(); }
};
} // namespace

const Clock &System_Clock()
{
    static const SystemClock clock;
    return clock;
}

std::string Resolve_State_Path(const std::optional<std::string> &explicitPath)
{
    if (explicitPath && !explicitPath->empty())
        return *explicitPath;
    if (const char *fromEnvironment = std::getenv("KESTRUN_SIM_STATE"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return platform::Default_State_Folder() + "/board.state";
}

Board::Board(const std::string &path, const Clock &clock, bool replace) : impl_(std::make_unique<Impl>())
{
    impl_->path = path;
    impl_->clock = &clock;
    impl_->Map(replace);
}
Board::~Board() = default;

std::unique_ptr<Board> Board::Open(const std::string &path, const Clock &clock)
{
    return std::unique_ptr<Board>(new Board(path, clock, false));
}

std::unique_ptr<Board> Board::Recreate(const std::string &path, const Clock &clock)
{
    // Only a file of ours may be replaced, or one with nothing in it.
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        char magic[sizeof layout::MAGIC] = {};
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw StateFileError(StateFileError::Problem::Io, "cannot read " + path + "; it was left as it is");
        in.read(magic, sizeof magic);
        const auto got = static_cast<std::size_t>(in.gcount());
        const bool regular = std::filesystem::is_regular_file(path, error);
        if (!regular || (got != 0 && (got < sizeof magic || std::memcmp(magic, layout::MAGIC, sizeof magic) != 0)))
            throw StateFileError(StateFileError::Problem::NotOurs,
                                 path + " is not a kestrun-sim state file and was left as it is; point --state or "
                                        "KESTRUN_SIM_STATE at another file, or remove this one");
    }
    return std::unique_ptr<Board>(new Board(path, clock, true));
}

const std::string &Board::Path() const { return impl_->path; }

std::size_t Board::Trace_Capacity() { return layout::TRACE_CAPACITY; }

std::uint32_t Board::Initialize()
{
    Step step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    Settle(b, now);
    const std::uint32_t result = b.failInit ? 0 : 1;
    Append_Trace(b, TraceEntry{0, now.realtimeNs, platform::Process_Id(), Entry::InitializeWinIo, 0, 0, 0, result});
    return result;
}

std::uint32_t Board::Shutdown()
{
    Step step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    Settle(b, now);
    Append_Trace(b, TraceEntry{0, now.realtimeNs, platform::Process_Id(), Entry::ShutdownWinIo, 0, 0, 0, 1});
    return 1;
}

std::uint32_t Board::Get_Port(std::uint16_t port, std::uint32_t *value, std::uint8_t size)
{
    Step step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    Settle(b, now);
    std::uint32_t read = 0;
    std::uint32_t result = 0;
    // Every register is one byte wide, and the board decodes no other port.
    if (value != nullptr && size == 1 && Decoded(port) && !Fault_Hits(b.failRead, b.failReadPort, port)) {
        read = Read_Register(b, port, now);
        *value = read;
        result = 1;
    }
    Append_Trace(b, TraceEntry{0, now.realtimeNs, platform::Process_Id(), Entry::GetPortVal, size, port, read, result});
    return result;
}

std::uint32_t Board::Set_Port(std::uint16_t port, std::uint32_t value, std::uint8_t size)
{
    Step step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    Settle(b, now);
    std::uint32_t result = 0;
    if (size == 1 && Decoded(port) && !Fault_Hits(b.failWrite, b.failWritePort, port)) {
        Write_Register(b, port, static_cast<std::uint8_t>(value & 0xFFu), now);
        result = 1;
    }
    Append_Trace(b,
                 TraceEntry{0, now.realtimeNs, platform::Process_Id(), Entry::SetPortVal, size, port, value, result});
    return result;
}

Status Board::Read_Status()
{
    Step step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    Settle(b, now);
    Status s;
    s.registers.ledStatus = b.ledStatus;
    s.registers.gpio = b.gpio;
    s.registers.wdt = b.wdt;
    s.registers.cfgIndex = b.cfgIndex;
    std::copy(std::begin(b.bank), std::end(b.bank), s.registers.bank.begin());
    s.watchdog.enabled = (b.wdt & WDT_ENABLE) != 0;
    s.watchdog.code = b.wdt & WDT_CODE;
    s.watchdog.timeoutSeconds = 1u << s.watchdog.code;
    if (s.watchdog.enabled)
        s.watchdog.secondsLeft =
            static_cast<double>(b.wdtKickNs + Timeout_Ns(b.wdt) - now.monotonicNs) / static_cast<double>(NS_PER_S);
    s.watchdog.resets = b.resets;
    if (b.lastResetNs != 0)
        s.watchdog.lastResetNs = b.lastResetNs;
    s.faults.init = b.failInit != 0;
    auto portFault = [](std::uint8_t mode, std::uint16_t port) {
        PortFault f;
        f.active = mode != 0;
        if (mode == 2)
            f.port = port;
        return f;
    };
    s.faults.read = portFault(b.failRead, b.failReadPort);
    s.faults.write = portFault(b.failWrite, b.failWritePort);
    return s;
}

void Board::Set_Inputs(const std::vector<InputLevel> &levels)
{
    Step step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    Settle(b, now);
    for (const auto &level : levels) {
        std::uint8_t *reg = &b.gpio;
        std::uint8_t bit = 0;
        switch (level.input) {
        case Input::Gpi1: bit = board::GPI[0].mask; break;
        case Input::Gpi2: bit = board::GPI[1].mask; break;
        case Input::Gpi3: bit = board::GPI[2].mask; break;
        case Input::Gpi4: bit = board::GPI[3].mask; break;
        case Input::Ignition:
            reg = &b.ledStatus;
            bit = IGNITION;
            break;
        }
        *reg = static_cast<std::uint8_t>(level.high ? (*reg | bit) : (*reg & ~bit));
    }
}

void Board::Fail(FaultKind kind, std::optional<std::uint16_t> port)
{
    Step step(*impl_);
    auto &b = step.Shared();
    const std::uint8_t mode = port ? 2 : 1;
    switch (kind) {
    case FaultKind::Init: b.failInit = 1; break;
    case FaultKind::Read:
        b.failRead = mode;
        b.failReadPort = port.value_or(0);
        break;
    case FaultKind::Write:
        b.failWrite = mode;
        b.failWritePort = port.value_or(0);
        break;
    }
}

void Board::Heal()
{
    Step step(*impl_);
    auto &b = step.Shared();
    b.failInit = b.failRead = b.failWrite = 0;
    b.failReadPort = b.failWritePort = 0;
}

void Board::Reset()
{
    {
        std::string holder;
        View &view = *impl_->current.load(std::memory_order_acquire);
        if (platform::Lock_Acquire(view.board->lock, *view.mapping, RESET_PATIENCE, holder)) {
            Fresh_Board(*view.board, impl_->clock->Now());
            platform::Lock_Release(view.board->lock);
            return;
        }
    }
    // Its holder does not let go: a new file takes the path. The holder stays
    // on the old one and is told on its next access that its board is gone.
    impl_->Map(true);
}

std::vector<TraceEntry> Board::Trace(std::uint64_t afterSeq, std::uint64_t *dropped)
{
    Step step(*impl_);
    auto &b = step.Shared();
    const std::uint64_t end = b.nextSeq;
    // A reader ahead of the trace saw it before a reset restarted it.
    if (afterSeq >= end)
        afterSeq = 0;
    const std::uint64_t held = end > layout::TRACE_CAPACITY ? end - layout::TRACE_CAPACITY : 1;
    const std::uint64_t wanted = std::max(afterSeq + 1, b.firstSeq);
    const std::uint64_t from = std::max(wanted, held);
    if (dropped != nullptr)
        *dropped = from > wanted ? from - wanted : 0;
    std::vector<TraceEntry> entries;
    entries.reserve(static_cast<std::size_t>(end > from ? end - from : 0)); // at most the trace's capacity
    for (std::uint64_t seq = from; seq < end; ++seq) {
        const TraceEntry &entry = b.ring[(seq - 1) % layout::TRACE_CAPACITY];
        if (entry.seq == seq)
            entries.push_back(entry);
    }
    return entries;
}

void Board::Clear_Trace()
{
    Step step(*impl_);
    auto &b = step.Shared();
    b.firstSeq = b.nextSeq;
}

} // namespace kestrun::sim
