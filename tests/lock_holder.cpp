// Holds the board's lock for a test: `lock_holder PATH` takes the lock file
// at PATH as the library does, says "held" on its output, and keeps the lock
// until its input ends (or, with --stop, stops itself while holding it, for
// a test to kill). With --board, PATH is a simulated board's state file,
// whose lock the library takes as its driver names it.
#include "board_lock.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

using namespace kestrun::board_lock;

int main(int argc, char **argv)
{
    bool stop = false, board = false;
    for (int i = 2; i < argc; ++i) {
        stop = stop || std::strcmp(argv[i], "--stop") == 0;
        board = board || std::strcmp(argv[i], "--board") == 0;
    }
    if (argc < 2 || argc - 2 != int{stop} + int{board}) {
        std::cerr << "usage: lock_holder PATH [--stop] [--board]\n";
        return 2;
    }
    std::string why;
    const auto lock = LockFile::Open(argv[1], why, board ? LockFile::Kind::Drivers : LockFile::Kind::Library);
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
    if (stop)
        std::raise(SIGSTOP);
    else
        while (std::cin.get() != EOF) {}
    lock->Release();
    return 0;
}
