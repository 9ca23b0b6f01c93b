// The board over the shared state file: each member function of Board is
// one step, taken under the board's lock on the file's current mapping. The
// steps that look at the registers first let the watchdog catch up with the
// time that passed (model.h), then do their work.
#include "kestrun_sim/simulated_board.h"

#include "layout.h"
#include "model.h"
#include "platform.h"
#include "state_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kestrun::sim {

using layout::SharedBoard;
using model::Append_Trace;

namespace {

constexpr std::int64_t NS_PER_S = 1'000'000'000;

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
            path, sizeof(SharedBoard), [&](void *data) { state_file::Fill(data, *clock); },
            [&](void *data, std::size_t size, bool alone) { state_file::Check(path, data, size, *clock, alone); },
            replace);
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
            platform::Lock_Release(view_.board->lock, *view_.mapping);
            throw StateFileError(StateFileError::Problem::Gone,
                                 impl.path + " was removed or replaced since this program opened it: the board it "
                                             "was driving is gone (start the program again, or initialise the "
                                             "driver again, to use the board there now)");
        }
    }
    ~Step() { platform::Lock_Release(view_.board->lock, *view_.mapping); }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

    SharedBoard &Shared() { return *view_.board; }
    const Time &Now() const { return now_; }

private:
    bool Still_There(Board::Impl &impl)
    {
        if (view_.lost.load(std::memory_order_relaxed))
            return false;
        const std::int64_t since = model::Difference(now_.monotonicNs, view_.checkedNs.load(std::memory_order_relaxed));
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

// A step on the registers: the watchdog has first caught up with the time
// that passed, so that the step sees the board as it is now.
class SettledStep : public Step {
public:
    explicit SettledStep(Board::Impl &impl) : Step(impl) { model::Settle(Shared(), Now()); }
};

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
    state_file::Check_Replaceable(path);
    return std::unique_ptr<Board>(new Board(path, clock, true));
}

const std::string &Board::Path() const { return impl_->path; }

std::size_t Board::Trace_Capacity() { return layout::TRACE_CAPACITY; }

std::uint32_t Board::Initialize()
{
    SettledStep step(*impl_);
    auto &b = step.Shared();
    const std::uint32_t result = b.failInit ? 0 : 1;
    Append_Trace(b,
                 TraceEntry{0, step.Now().realtimeNs, platform::Process_Id(), Entry::InitializeWinIo, 0, 0, 0, result});
    return result;
}

std::uint32_t Board::Shutdown()
{
    SettledStep step(*impl_);
    Append_Trace(step.Shared(),
                 TraceEntry{0, step.Now().realtimeNs, platform::Process_Id(), Entry::ShutdownWinIo, 0, 0, 0, 1});
    return 1;
}

std::uint32_t Board::Get_Port(std::uint16_t port, std::uint32_t *value, std::uint8_t size)
{
    SettledStep step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    std::uint32_t read = 0;
    std::uint32_t result = 0;
    // Every register is one byte wide, and the board decodes no other port.
    if (value != nullptr && size == 1 && model::Decoded(port) && !model::Fault_Hits(b.failRead, b.failReadPort, port)) {
        read = model::Read_Register(b, port, now);
        *value = read;
        result = 1;
    }
    Append_Trace(b, TraceEntry{0, now.realtimeNs, platform::Process_Id(), Entry::GetPortVal, size, port, read, result});
    return result;
}

std::uint32_t Board::Set_Port(std::uint16_t port, std::uint32_t value, std::uint8_t size)
{
    SettledStep step(*impl_);
    auto &b = step.Shared();
    const Time &now = step.Now();
    std::uint32_t result = 0;
    if (size == 1 && model::Decoded(port) && !model::Fault_Hits(b.failWrite, b.failWritePort, port)) {
        model::Write_Register(b, port, static_cast<std::uint8_t>(value & 0xFFu), now);
        result = 1;
    }
    Append_Trace(b,
                 TraceEntry{0, now.realtimeNs, platform::Process_Id(), Entry::SetPortVal, size, port, value, result});
    return result;
}

Status Board::Read_Status()
{
    SettledStep step(*impl_);
    auto &b = step.Shared();
    Status s;
    s.registers.ledStatus = b.ledStatus;
    s.registers.gpio = b.gpio;
    s.registers.wdt = b.wdt;
    s.registers.cfgIndex = b.cfgIndex;
    std::copy(std::begin(b.bank), std::end(b.bank), s.registers.bank.begin());
    s.watchdog.enabled = (b.wdt & WDT_ENABLE) != 0;
    s.watchdog.code = board::WDT_TIMEOUT.Get(b.wdt);
    s.watchdog.timeoutSeconds = static_cast<unsigned>(board::WATCHDOG_TIMES[s.watchdog.code].time.count());
    if (s.watchdog.enabled)
        s.watchdog.secondsLeft = static_cast<double>(b.wdtKickNs + model::Timeout_Ns(b.wdt) - step.Now().monotonicNs) /
                                 static_cast<double>(NS_PER_S);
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
    SettledStep step(*impl_);
    auto &b = step.Shared();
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
            model::Fresh_Board(*view.board, impl_->clock->Now());
            platform::Lock_Release(view.board->lock, *view.mapping);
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
