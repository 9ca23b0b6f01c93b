// power run: the board powered off once the ignition has been off a while
// (power_manager.h does it).
#include "commands.h"

#include "power_manager.h"

#include <memory>

namespace kestrun::tools::io {

using namespace kestrun::core;

namespace {

// The options are named here in plain text, so renaming one in Power_Commands means changing it
// here too. The closing lines carry their own line breaks and therefore stay outside Paragraph.
std::string Power_Details()
{
    return Paragraph("Once the ignition has been off at every reading for the hold time (and the system "
                     "up for --min-uptime), it announces the power-off in the state file, runs the "
                     "executables of the hooks directory in name order (each killed after "
                     "--hook-timeout), waits while logind's shutdown inhibitors are held (at most "
                     "--inhibitor-wait, and no longer than --max-on-battery after the ignition went "
                     "off), then asks logind to power off. The ignition on again before that cancels "
                     "it. The hooks directory and every hook must belong to root and be writable by "
                     "nobody else.") +
           "\nIt runs until SIGINT or SIGTERM (exit status 0) or until the power-off is\n"
           "asked for; a refused power-off or an unreachable board is exit status 1.";
}

// Every value is kept as the text typed. A string left empty means the option was not given, and
// Power_Plan does the conversion.
struct PowerOptions {
    std::string hold, minUptime, hooks, hookTimeout, inhibitorWait, maxOnBattery, stateFile, shutdownTime, interval;
};

// Starts from a default-constructed Options and lays the given options over it. All conversion
// happens before the action is returned, so an InvalidInput from a malformed duration ends as a
// usage error without a Board being made.
Action Power_Plan(const PowerOptions &o)
{
    kestrun::power::Options options;
    // A reference, not a copy: what is written to s lands in options.timeline, and so must be
    // written before the lambda below copies options.
    kestrun::power::Settings &s = options.timeline;
    // The field's present value, which is the default, goes in as the second argument, and the
    // result replaces it.
    s.hold = Option_Duration(o.hold, s.hold, "hold time");
    s.minUptime = Option_Duration(o.minUptime, s.minUptime, "minimum uptime");
    s.inhibitorWait = Option_Duration(o.inhibitorWait, s.inhibitorWait, "inhibitor wait");
    s.maxOnBattery = Option_Duration(o.maxOnBattery, s.maxOnBattery, "maximum time on battery");
    options.hookTimeout = Option_Duration(o.hookTimeout, options.hookTimeout, "hook timeout");
    options.shutdownTime = Option_Duration(o.shutdownTime, options.shutdownTime, "shutdown time");
    options.interval = Interval(o.interval, options.interval);
    // An empty argument such as `--hooks=` counts as not given and keeps the default directory;
    // the state file below is treated the same way.
    if (!o.hooks.empty())
        options.hooks = o.hooks;
    if (!o.stateFile.empty())
        options.stateFile = o.stateFile;
    // The action outlives this call and the parsed strings, so it captures its own copy of the
    // finished options. What Run returns becomes the action's exit code.
    return [options](Board &board) { return kestrun::power::Run(options, board); };
}

} // namespace

std::vector<Command> Power_Commands()
{
    // With neither details nor an add function, "power" gets a null plan, which makes it a group:
    // on its own it is refused with the actions it expects. It has to stand before "power run",
    // because a parent is looked for only among commands already built; otherwise "run" would be
    // attached to the tool itself.
    return {
        {"power", "ACTION [ARGS]", "Power the board off when the ignition has been off for a while.", nullptr,
         nullptr},
        {"power run", "", "Watch the ignition and power the board off after the hold, hooks and inhibitors.",
         Power_Details,
         [](CLI::App &app) -> Plan {
             auto o = std::make_shared<PowerOptions>();
             // The defaults quoted in these help texts are only words. The real ones come from
             // kestrun::power::Options, so a change there has to be repeated here.
             app.add_option("--hold", o->hold, "the ignition must be off for D (default 5min)")->option_text("<D>");
             app.add_option("--min-uptime", o->minUptime, "no power-off sooner after the boot (default 2min)")
                 ->option_text("<D>");
             app.add_option("--hooks", o->hooks, "the hooks' directory (default /etc/kestrun-io/power-off.d)")
                 ->option_text("<DIR>");
             app.add_option("--hook-timeout", o->hookTimeout, "each hook's time limit (default 30s)")
                 ->option_text("<D>");
             app.add_option("--inhibitor-wait", o->inhibitorWait,
                            "wait for shutdown inhibitors at most D (default 5min)")
                 ->option_text("<D>");
             // This limit counts from the ignition going off, not from the end of the hold: with
             // --hold 28min and 30min here, inhibitors get 2min at most, even if --inhibitor-wait
             // allows 5min.
             app.add_option("--max-on-battery", o->maxOnBattery,
                            "after D with the ignition off, inhibitors no longer hold it (default 30min)")
                 ->option_text("<D>");
             app.add_option("--shutdown-time", o->shutdownTime, "what the shutdown itself takes (default 1min)")
                 ->option_text("<D>");
             app.add_option("--state-file", o->stateFile,
                            "where to announce it (default /run/kestrun-io-power/state)")
                 ->option_text("<PATH>");
             app.add_option("-i,--interval", o->interval, "read the ignition every D (default 1s)")
                 ->option_text("<D>");
             // Power_Plan takes the strings by reference, and the captured pointer keeps them
             // alive until it has converted them.
             return [o] { return Power_Plan(*o); };
         }},
    };
}

} // namespace kestrun::tools::io
