// What the simulator needs from the operating system, kept apart from the
// board model so that the model builds unchanged on another system. Each
// system gives its own platform_<name>.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrun_sim/simulated_board.h"

namespace kestrun::sim::platform {

Time Now();
std::uint32_t Process_Id();

// Identifies this run of the machine: a lock word left behind by a process
// of an earlier run means nothing now. Empty when the system cannot tell.
std::string Boot_Id();

// The folder for the default state file: $XDG_RUNTIME_DIR/kestrun-sim, else a
// private per-user folder in the temporary folder. Made (owner-only) when
// missing; a folder that someone else could write to is refused.
std::string Default_State_Folder();

// An open state file, mapped shared into this process.
class Mapping {
public:
    virtual ~Mapping() = default;
    virtual void *Data() = 0;
    virtual std::size_t Size() const = 0;
    // Whether `path` still names this file: false once it was removed or
    // replaced by another file (a board nobody else can reach any more).
    virtual bool Still_At(const std::string &path) const = 0;
};

// Opens `path` and maps all of it. A missing file is made complete first, in
// a private file beside it that `fill` writes (`size` bytes, zeroed) and that
// then takes the name in one step, so that no process ever sees a half-made
// state file and a file made by someone else meanwhile is never replaced.
// `check` then runs with the mapping while no other process is opening the
// file, and may repair or refuse it (by throwing); `alone` tells it that no
// other process has the file open either, where the system can tell. `replace` makes a fresh
// file take the name even when one exists. A file of another user is refused
// (StateFileError NotOurs) unless it is root's. Waits at most OPEN_PATIENCE for
// another opener; then throws StateFileError (Busy).
std::unique_ptr<Mapping> Map_State_File(const std::string &path, std::size_t size,
                                        const std::function<void(void *)> &fill,
                                        const std::function<void(void *, std::size_t, bool alone)> &check,
                                        bool replace);

inline constexpr std::chrono::milliseconds OPEN_PATIENCE{500};

// The lock that serialises every step on one board, across processes. It
// lives in the state file (LOCK_STORAGE bytes reserved there), and is set up
// afresh by Lock_Init whenever nobody else has the file open; where another
// user may write the state file, the system holds the lock instead and the
// storage means nothing (Linux: see board_lock.h).
inline constexpr std::size_t LOCK_STORAGE = 64;
void Lock_Init(void *storage);
// Takes the lock of the board that `file` maps, waiting at most `patience`.
// A holder that died is recovered from. False when a live holder kept the
// lock all along; `holder` then names it for a message.
bool Lock_Acquire(void *storage, const Mapping &file, std::chrono::nanoseconds patience, std::string &holder);
void Lock_Release(void *storage, const Mapping &file);

} // namespace kestrun::sim::platform
