// kestrun-sim: runs programs against the simulated Kestrun board, shows the
// board and drives its inputs, injects driver faults and reads the trace.
#include "command_line.h"

int main(int argc, char **argv)
{
    auto planned = kestrun::sim::tool::Plan_Command_Line(argc, argv);
    if (const int *done = std::get_if<int>(&planned))
        return *done;
    return kestrun::sim::tool::Run(std::get<kestrun::sim::tool::Invocation>(planned));
}
