// Holds the board's lock for a test: `lock_holder PATH` takes the lock file
// at PATH as the library does, says "held" on its output, and keeps the lock
// until its input ends (or, with --stop, stops itself while holding it, for
// a test to kill).
#include "board_lock.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

using namespace kestrun::board_lock;

int main(int argc, char **argv)
{
    if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--stop") != 0) || argc > 3) {
        std::cerr << "usage: lock_holder PATH [--stop]\n";
        return 2;
    }
    std::string why;
    const auto lock = LockFile::Open(argv[1], why);
    if (!lock) {
        std::cerr << "lock_holder: " << argv[1] << ": " << why << "\n";
        return 1;
    }
    int error = 0;
    if (lock->Acquire(std::chrono::seconds(10), error) != Outcome::Taken) {
        std::cerr << "lock_holder: " << argv[1] << " not taken: " << std::strerror(error) << "\n";
        return 1;
    }
    std::cout << "held" << std::endl;
    if (argc == 3)
        std::raise(SIGSTOP);
    else
        while (std::cin.get() != EOF) {}
    lock->Release();
    return 0;
}
