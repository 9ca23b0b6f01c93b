// A simulated board's state file as a process that opens it finds it: the
// check that refuses what is not a usable board, then the board model on
// what the check let through. Input: a byte choosing how the file is made,
// then its bytes. Even: the file is the bytes (empty, truncated, not ours).
// Odd: the bytes lie over a fresh board of this build from its first byte,
// so that the registers, faults and trace behind the header are reached.
#include "harness.h"
#include "layout.h"
#include "model.h"
#include "state_file.h"

#include <kestrun/board.h>

#include <cstring>
#include <memory>

using namespace kestrun;
using namespace kestrun::sim;

namespace {

class FixedClock : public Clock {
public:
    Time Now() const override { return {5'000'000'000'000, 1'765'000'000'000'000'000}; }
};

// The board's ports and their neighbours, which it must not decode.
constexpr std::uint16_t PORTS[] = {board::PORT_LED_STATUS.address, board::PORT_GPIO.address,
                                   board::PORT_WDT.address,        board::PORT_CFG_INDEX.address,
                                   board::PORT_CFG_DATA.address,   0xEE1};

// What every access of a program does with a board the check accepted.
void Use(layout::SharedBoard &b, const Time &now, std::uint8_t value)
{
    model::Settle(b, now);
    for (std::uint16_t port : PORTS) {
        if (!model::Decoded(port))
            continue;
        if (!model::Fault_Hits(b.failRead, b.failReadPort, port))
            static_cast<void>(model::Read_Register(b, port, now));
        if (!model::Fault_Hits(b.failWrite, b.failWritePort, port))
            model::Write_Register(b, port, value, now);
        model::Append_Trace(b, TraceEntry{});
    }
    fuzz::Require(b.failInit <= 1 && b.failRead <= 2 && b.failWrite <= 2, "every fault setting is a defined one");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    if (size < 1)
        return 0;
    static const FixedClock clock;
    static const auto fresh = [] {
        auto board = std::make_unique<layout::SharedBoard>();
        std::memset(static_cast<void *>(board.get()), 0, sizeof *board);
        state_file::Fill(board.get(), clock);
        return board;
    }();
    const bool overlay = (data[0] & 1) != 0;
    ++data;
    --size;
    try {
        if (!overlay) {
            // Exactly the file's bytes: a read past its end is a finding.
            std::vector<std::uint8_t> file(data, data + size);
            state_file::Check("fuzz.state", file.data(), file.size(), clock, false);
            return 0;
        }
        auto board = std::make_unique<layout::SharedBoard>(*fresh);
        std::memcpy(static_cast<void *>(board.get()), data, std::min(size, sizeof *board));
        state_file::Check("fuzz.state", board.get(), sizeof *board, clock, false);
        Use(*board, clock.Now(), size > 0 ? data[size - 1] : 0);
    } catch (const StateFileError &) {}
    return 0;
}
