// The board as the tools see it: the library started once, every input and
// setting named as the user names it, and every failure turned into words the
// user can act on.
#pragma once

#include <kestrun/board.h>

#include <array>
#include <string>

namespace kestrun::tools {

// An input line: the four general-purpose inputs and the ignition sense.
struct Input {
    const char *name;  // gpi1 .. gpi4, ignition
    int (*read)();     // the library's read function: 1, 0 or -1
    std::string where; // the register it sits in, for messages
    const char *set;   // word for a 1 (high, on)
    const char *clear; // word for a 0 (low, off)
};

// A register as messages name it: "port" or "configuration register", then
// its name in the board description.
std::string Where(board::Port port);
std::string Where(board::BankRegister reg);

extern const std::array<Input, 5> INPUTS; // gpi1 .. gpi4, ignition
const Input &Gpi(int line);
// The word for a reading of `input`: its set word for 1, its clear word for 0.
inline const char *Word_For(const Input &input, int value) { return value != 0 ? input.set : input.clear; } // line 1..4
const Input &Ignition();

// A setting: one of the library's setting functions and what it changes.
struct Setting {
    const char *what;  // for messages, e.g. "gpo1", "the watchdog time-out"
    int (*write)(int); // the library's setting function: 1 when written
    std::string where; // the register it changes
};

// Starts the library (loads and starts the port-access driver) and releases
// it again at the end. A start that fails throws a Failure that says why:
// the driver module is missing or unusable, or it refused to start, and
// whether the process lacks the right to do port I/O.
class Board {
public:
    Board();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // 1 or 0; a failed read throws a Failure.
    int Read(const Input &input);
    // Throws a Failure unless the library reports the register written.
    void Write(const Setting &setting, int argument);
    // Restarts the watchdog's count; throws a Failure when the read failed.
    void Clear_Watchdog();
};

// Why the library could not start, worked out after the fact without any
// port access: is the driver module there and complete, and may this
// process do port I/O at all.
std::string Explain_Start_Failure();

} // namespace kestrun::tools
