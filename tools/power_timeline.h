// When the board is powered off after the ignition goes off: the decisions
// of `kestrun-io power run`, apart from the board, the hooks and logind, so
// that they can be played against a clock of one's own.
//
//   ignition off ──hold──▶ announce, hooks ──▶ inhibitors (capped) ──▶ power-off
//
// Any reading of the ignition as on before the power-off is asked for ends
// the sequence: during the hold it starts the hold again (a dip while
// cranking), later it cancels the power-off.
#pragma once

#include "cli.h"

#include <chrono>
#include <optional>

namespace kestrun::power {

using core::Duration;
using TimePoint = std::chrono::steady_clock::time_point;

struct Settings {
    Duration hold{std::chrono::minutes(5)};          // the ignition off this long, at every reading
    Duration minUptime{std::chrono::minutes(2)};     // never powered off sooner after the boot
    Duration inhibitorWait{std::chrono::minutes(5)}; // shutdown inhibitors hold the power-off this long at most
    Duration maxOnBattery{std::chrono::minutes(30)}; // nor beyond this long after the ignition went off
};

enum class Phase {
    Running,    // the ignition is on
    Holding,    // the ignition is off; the hold runs
    Hooks,      // the power-off is announced; the hooks run
    Inhibitors, // the hooks are done; waiting for the shutdown inhibitors
    PowerOff,   // the power-off is to be asked for
};

// Why the inhibitors no longer hold the power-off.
enum class Release {
    Free,         // none is held
    WaitOver,     // held longer than inhibitorWait
    BatteryLimit, // maxOnBattery after the ignition went off
};

class Timeline {
public:
    // `boot` is when the system started, on the same clock as every `now`.
    Timeline(Settings settings, TimePoint boot);

    // A reading of the ignition. Returns the phase it leaves the sequence
    // in; Cancelled() tells whether it ended a sequence past the hold.
    Phase Ignition(TimePoint now, bool on);
    // The hooks are done (or there were none).
    void Hooks_Done(TimePoint now);
    // Whether shutdown inhibitors are held now; moves to PowerOff when they
    // are not, or no longer count.
    Phase Inhibitors(TimePoint now, bool held);

    Phase Current() const { return phase_; }
    // The last Ignition() reading cancelled an announced power-off.
    bool Cancelled() const { return cancelled_; }
    std::optional<Release> Released() const { return release_; }
    // When the hold ends: the hold after the ignition went off, but not
    // before the minimum uptime. Only while the ignition is off.
    std::optional<TimePoint> Hold_End() const;
    // When the inhibitors stop counting. Only in the Inhibitors phase.
    std::optional<TimePoint> Inhibitor_Deadline() const;
    // When the ignition went off, while it is.
    std::optional<TimePoint> Off_Since() const { return offSince_; }

private:
    Settings settings_;
    TimePoint boot_;
    Phase phase_ = Phase::Running;
    bool cancelled_ = false;
    std::optional<TimePoint> offSince_;
    std::optional<TimePoint> inhibitorsSince_;
    std::optional<Release> release_;
};

const char *Phase_Word(Phase phase);

} // namespace kestrun::power
