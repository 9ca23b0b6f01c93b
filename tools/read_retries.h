// Long-running commands (watch, wait, power run) ride out a read of the
// board that fails now and then (the board's lock held a while by another
// program, a driver hiccup): the reading is let go and said in the log, up
// to a few times in a row; only the next failure after that ends them.
#pragma once

#include "cli.h"

#include <functional>
#include <string>

namespace kestrun::tools {

class ReadRetries {
public:
    static constexpr int LIMIT = 3; // failed readings in a row that are let go

    explicit ReadRetries(std::function<void(const std::string &)> log) : log_(std::move(log)) {}

    // Runs `read`; false when it failed and is to be tried again at the next
    // poll. Throws its Failure when that was one too many.
    template <class Read> bool Try(Read &&read)
    {
        try {
            read();
        } catch (const core::Failure &failure) {
            if (++failed_ > LIMIT)
                throw;
            log_(std::string(failure.what()) + ": trying again (" + std::to_string(failed_) + " of " +
                 std::to_string(LIMIT) + ")");
            return false;
        }
        if (failed_ != 0)
            log_("the board reads again");
        failed_ = 0;
        return true;
    }

private:
    std::function<void(const std::string &)> log_;
    int failed_ = 0;
};

} // namespace kestrun::tools
