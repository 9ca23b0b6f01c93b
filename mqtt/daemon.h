// kestrun-mqtt's work: the board read in one pass every poll and every
// item published as read (the watchdog's as set here: its register is never
// read), commands taken from the broker, changes told as events, and
// availability shown through the last will.
//
// One thread does all of it; the client library's network thread and the
// signal thread only hand it what they saw (a connection made or lost, a
// message, an acknowledgement, a stop signal), so the board is touched from
// one place and the daemon's state needs no lock.
//
// Its parts: the connection (link.h), the board as last read (mirror.h),
// the queue of changes (delivery.h), the commands (commands.h), and the
// format that turns them into topics and payloads (format.h; the daemon's
// own topics are topics.h). A second format plugs in there.
#pragma once

#include "config.h"

#include <optional>

namespace kestrun::mqtt {

// Runs until SIGINT or SIGTERM; returns the exit code. Throws a
// core::Failure when the board cannot be started, a core::UsageError when
// the client library refuses a setting (a TLS file that cannot be read).
int Run_Daemon(const Config &config, const std::optional<Credentials> &credentials);

} // namespace kestrun::mqtt
