// kestrun-io: the board's I/O from the shell and from scripts.
#include "command_line.h"

#include <exception>
#include <iostream>

int main(int argc, char **argv)
{
    try {
        auto planned = kestrun::tools::Plan_Command_Line(argc, argv);
        if (const int *done = std::get_if<int>(&planned))
            return *done;
        return kestrun::tools::Run(std::get<kestrun::tools::Action>(planned));
    } catch (const std::exception &error) {
        // Nothing that escapes ends the tool with an abort and a core.
        std::cerr << "kestrun-io: " << error.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "kestrun-io: an unexpected failure" << std::endl;
        return 1;
    }
}
