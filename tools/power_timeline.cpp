/*
 * Steps a power-off sequence forward from readings and times the caller passes in; no clock is
 * read here. Ignition() leads through the hold to Hooks, Hooks_Done() starts the inhibitor wait,
 * and Inhibitors() ends it in PowerOff, which is final.
 */
#include "power_timeline.h"

#include <algorithm>

namespace kestrun::power {

Timeline::Timeline(Settings settings, TimePoint boot) : settings_(settings), boot_(boot) {}

std::optional<TimePoint> Timeline::Hold_End() const
{
    if (!offSince_)
        return std::nullopt;
    // With a 30 s hold and 2 min minimum uptime, ignition off 20 s after boot ends the hold at 2
    // min, not 50 s.
    return std::max(*offSince_ + settings_.hold, boot_ + settings_.minUptime);
}

std::optional<TimePoint> Timeline::Inhibitor_Deadline() const
{
    if (phase_ != Phase::Inhibitors || !inhibitorsSince_ || !offSince_)
        return std::nullopt;
    return std::min(*inhibitorsSince_ + settings_.inhibitorWait, *offSince_ + settings_.maxOnBattery);
}

Phase Timeline::Ignition(TimePoint now, bool on)
{
    cancelled_ = false;
    if (phase_ == Phase::PowerOff)
        return phase_; // asked for already: nothing takes it back
    if (on) {
        // Must precede the reset of phase_, which it reads.
        cancelled_ = phase_ == Phase::Hooks || phase_ == Phase::Inhibitors;
        phase_ = Phase::Running;
        offSince_.reset();
        inhibitorsSince_.reset();
        release_.reset();
        return phase_;
    }
    if (phase_ == Phase::Running) {
        phase_ = Phase::Holding;
        offSince_ = now;
    }
    // Tested on the reading that starts the hold too, so a zero hold can reach Hooks at once.
    if (phase_ == Phase::Holding && now >= *Hold_End())
        phase_ = Phase::Hooks;
    return phase_;
}

void Timeline::Hooks_Done(TimePoint now)
{
    // Ignores hooks that finish after a cancel.
    if (phase_ != Phase::Hooks)
        return;
    phase_ = Phase::Inhibitors;
    inhibitorsSince_ = now;
}

Phase Timeline::Inhibitors(TimePoint now, bool held)
{
    if (phase_ != Phase::Inhibitors)
        return phase_;
    // BatteryLimit is tested before WaitOver, so it is the one reported when both have passed.
    if (!held)
        release_ = Release::Free;
    else if (now >= *offSince_ + settings_.maxOnBattery)
        release_ = Release::BatteryLimit;
    else if (now >= *inhibitorsSince_ + settings_.inhibitorWait)
        release_ = Release::WaitOver;
    if (release_)
        phase_ = Phase::PowerOff;
    return phase_;
}

const char *Phase_Word(Phase phase)
{
    switch (phase) {
    case Phase::Running: return "running";
    case Phase::Holding: return "holding";
    case Phase::Hooks: return "hooks";
    case Phase::Inhibitors: return "inhibitors";
    case Phase::PowerOff: return "powering-off";
    }
    return "running";
}

} // namespace kestrun::power
