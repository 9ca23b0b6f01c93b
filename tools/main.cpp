// kestrun-io: the board's I/O from the shell and from scripts.
#include "command_line.h"

int main(int argc, char **argv)
{
    auto planned = kestrun::tools::Plan_Command_Line(argc, argv);
    if (const int *done = std::get_if<int>(&planned))
        return *done;
    return kestrun::tools::Run(std::get<kestrun::tools::Action>(planned));
}
