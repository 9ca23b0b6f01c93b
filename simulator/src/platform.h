// What the simulator needs from the operating system, kept apart from the
// board model so that the model builds unchanged on another system. Each
// system gives its own platform_<name>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrun_sim/board.h"

namespace kestrun::sim::platform {

Time now();
std::uint32_t processId();

// Identifies this run of the machine: a lock word left behind by a process
// of an earlier run means nothing now. Empty when the system cannot tell.
std::string bootId();

// The folder for the default state file: $XDG_RUNTIME_DIR/kestrun-sim, else a
// private per-user folder in the temporary folder. Made (owner-only) when
// missing; a folder that someone else could write to is refused.
std::string defaultStateFolder();

// An open state file, mapped shared into this process.
class Mapping {
public:
    virtual ~Mapping() = default;
    virtual void *data() = 0;
    virtual std::size_t size() const = 0;
};

// Opens `path` and maps all of it. A missing file is made complete first, in
// a private file beside it that `fill` writes (`size` bytes, zeroed) and that
// then takes the name in one step, so that no process ever sees a half-made
// state file and a file made by someone else meanwhile is never replaced.
// `check` then runs with the mapping while no other process is opening the
// file, and may repair or refuse it (by throwing). `replace` makes a fresh
// file take the name even when one exists.
std::unique_ptr<Mapping> mapStateFile(const std::string &path, std::size_t size,
                                      const std::function<void(void *)> &fill,
                                      const std::function<void(void *, std::size_t)> &check, bool replace);

// The lock that serialises every step on one board, across processes. It
// lives in the state file (LOCK_STORAGE bytes reserved there).
inline constexpr std::size_t LOCK_STORAGE = 64;
void lockInit(void *storage);
// Takes the lock. A holder that died with it is survived: the lock is then
// taken all the same.
void lockAcquire(void *storage);
void lockRelease(void *storage);

} // namespace kestrun::sim::platform
