// The health checks of `kestrun-io wdt keepalive`: the watchdog's count is
// restarted only while every one passes, so that a system that is up but
// no longer doing its work is reset by the board.
#pragma once

#include "cli.h"

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace kestrun::tools {

class SystemBus;

struct HealthChecks {
    std::vector<std::string> commands; // must exit with 0 within commandTimeout
    core::Duration commandTimeout{std::chrono::seconds(5)};
    std::vector<std::string> files; // must have been modified within maxAge
    core::Duration maxAge{std::chrono::minutes(1)};
    std::vector<std::string> units; // must be active
    std::string maintenance;        // while this file exists, no check counts

    bool Empty() const { return commands.empty() && files.empty() && units.empty() && maintenance.empty(); }
    // How long a command that hangs may take to go once its time is up.
    core::Duration Grace() const { return std::min<core::Duration>(commandTimeout, std::chrono::seconds(2)); }
    // The longest one round of the checks may take: each command to its
    // time-out and grace, each unit to the bus's time-out (the command time-out).
    core::Duration Longest() const
    {
        return static_cast<int>(commands.size()) * (commandTimeout + Grace()) +
               static_cast<int>(units.size()) * commandTimeout;
    }
    // Why the maintenance flag or a check file lies where someone other than
    // root or the running user could make or change it; "" when none does.
    std::string Unsafe_Paths() const;
};

struct Verdict {
    bool healthy = true; // the count may be restarted
    int signal = 0;      // a stop signal came during a check
};

class Health {
public:
    Health(HealthChecks checks, const core::StopSignals *stop);
    ~Health();
    Health(const Health &) = delete;
    Health &operator=(const Health &) = delete;

    // Runs every check. A check that fails, or passes again, is said in the
    // log (stderr), once per change, and so is the change of the verdict.
    Verdict Check();

private:
    // "" when the check passes, else why not.
    std::string Command(const std::string &command, int &signal);
    std::string File(const std::string &path) const;
    std::string Unit(const std::string &unit);
    // Whether the maintenance flag is there; a failure when that cannot be told.
    bool Maintenance();
    void Record(const std::string &check, const std::string &failure);

    HealthChecks checks_;
    const core::StopSignals *stop_;
    std::unique_ptr<SystemBus> bus_;
    std::map<std::string, std::string> failing_;
    std::set<std::string> chatty_; // commands whose output was said to be cut
    bool healthy_ = true;
    bool maintenance_ = false;
};

} // namespace kestrun::tools
