// kestrun-sim's command line, checked whole; the harness never runs the
// command nor reads play's script, so no board or file is touched. Input:
// one word a line.
#include "command_line.h"
#include "harness.h"

using kestrun::sim::tool::Invocation;

extern "C" int LLVMFuzzerInitialize(int *, char ***) // NOLINT: libFuzzer's name
{
    kestrun::fuzz::Silence_Output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    const kestrun::fuzz::CommandLine line("kestrun-sim", kestrun::fuzz::As_Text(data, size));
    const auto planned = kestrun::sim::tool::Plan_Command_Line(line.Argc(), line.Argv());
    if (const int *done = std::get_if<int>(&planned)) {
        kestrun::fuzz::Require(*done == 0 || *done == 1 || *done == 2, "done at once: help, version or usage error");
        return 0;
    }
    const Invocation &invocation = std::get<Invocation>(planned);
    kestrun::fuzz::Require(!invocation.command.empty(), "a command");
    kestrun::fuzz::Require(invocation.command != "run" || !invocation.program.empty(), "run has a program");
    kestrun::fuzz::Require(invocation.command != "set" || !invocation.levels.empty(), "set has inputs");
    return 0;
}
