// The board as programs over the library see it: the library started once
// and released again at the end, items read and set, and every failure
// turned into words the user can act on (the library's own reason, see
// Library_Last_Error_Text).
#pragma once

#include "items.h"

#include <Kestrun_IO.h>

#include <string>

namespace kestrun::core {

class BoardSession {
public:
    // Starts the library (loads and starts the port-access driver). A start
    // that fails throws a Failure that says why; when no driver was found
    // and the simulated board is installed, it says how to use that.
    BoardSession();
    ~BoardSession();
    BoardSession(const BoardSession &) = delete;
    BoardSession &operator=(const BoardSession &) = delete;

    // The whole board in one pass. The watchdog register is read only when
    // asked: every read of it restarts the watchdog's count.
    Board_State Read_State(bool watchdog = false);
    // One item: an input through its own read function, anything else from
    // the state (the watchdog's items with the watchdog register).
    int Read(const Item &item);
    // Throws a Failure unless the library reports the register written.
    void Set(const Item &item, int value);
    // Restarts the watchdog's count; throws a Failure when the read failed.
    void Clear_Watchdog();
    // How the library reaches the board, in words for people: "kernel
    // driver (/dev/kestrun-board)", "port I/O", "simulated board (PATH)".
    std::string Access_Path();
};

// The library's reason for the calling thread's last failure, with a hint
// where one helps.
std::string Library_Failure();

} // namespace kestrun::core
