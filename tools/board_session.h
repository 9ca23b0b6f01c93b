// The board of one run of kestrun-io: the library started when a command
// first needs the board, once whatever the command does, and released when
// the command is done. Usage errors and help never start it.
#pragma once

#include "session.h"

#include <optional>

namespace kestrun::tools {

class Board {
public:
    // Starts the library on the first call; throws the core::Failure that
    // says why it could not.
    core::BoardSession &Session()
    {
        if (!session_)
            session_.emplace();
        return *session_;
    }

private:
    std::optional<core::BoardSession> session_;
};

} // namespace kestrun::tools
