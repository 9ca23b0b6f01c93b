// kestrun-io's command line, checked whole and turned into what it would do;
// the harness never runs that, so no board is touched. Input: one word a line.
#include "command_line.h"
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) // NOLINT: libFuzzer's name
{
    kestrun::fuzz::Silence_Output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    const kestrun::fuzz::CommandLine line("kestrun-io", kestrun::fuzz::As_Text(data, size));
    const auto planned = kestrun::tools::Plan_Command_Line(line.Argc(), line.Argv());
    if (const int *done = std::get_if<int>(&planned))
        kestrun::fuzz::Require(*done == 0 || *done == 1 || *done == 2, "done at once: help, version or usage error");
    else
        kestrun::fuzz::Require(static_cast<bool>(std::get<kestrun::tools::Action>(planned)), "an action to run");
    return 0;
}
