/*
 * Ties the board library's lifetime to an object and turns its return codes into exceptions. The
 * constructor starts the library, the destructor releases it, and the calls between them throw a
 * Failure carrying the text from Library_Failure. The object has no fields of its own: the state
 * is in the library.
 */
#include "session.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kestrun::core {

namespace {

// Whether kestrun-sim is installed (on PATH), to point a user without a
// driver at the simulated board.
bool Simulator_Installed()
{
    const char *path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    std::string_view folders(path);
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        // Without a colon left, the count is npos and the folder is the whole rest.
        const std::string_view folder = folders.substr(0, colon);
        if (!folder.empty() && access((std::string(folder) + "/kestrun-sim").c_str(), X_OK) == 0)
            return true;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    }
    return false;
}

} // namespace

std::string Library_Failure()
{
    // Reads the calling thread's last failure, so it must run on the thread whose call failed,
    // before another library call there.
    std::string text = Library_Last_Error_Text();
    if (text.empty())
        text = "the library gave no reason";
    if (Library_Last_Error() == KESTRUN_IO_NO_DRIVER && Simulator_Installed())
        text += "; to try it on the simulated board, run it under kestrun-sim: kestrun-sim run COMMAND...";
    return text;
}

BoardSession::BoardSession()
{
    // Throwing here means the destructor never runs, so a failed start is not followed by
    // Library_Release.
    if (Library_Initial() != 1)
        throw Failure(Library_Failure());
}

BoardSession::~BoardSession() { Library_Release(); }

Board_State BoardSession::Read_State(bool watchdog)
{
    Board_State state{};
    state.size = sizeof state;
    if (Board_Read_State(&state, watchdog ? BOARD_STATE_WATCHDOG : 0) != 1)
        throw Failure("could not read the board: " + Library_Failure());
    return state;
}

int BoardSession::Read(const Item &item)
{
    // Reading a watchdog item asks for its register too, and so restarts the count.
    if (item.read == nullptr)
        return item.get(Read_State(item.group == Group::Watchdog));
    const int value = item.read();
    if (value != 0 && value != 1)
        throw Failure("could not read " + std::string(item.word) + ": " + Library_Failure());
    return value;
}

void BoardSession::Set(const Item &item, int value)
{
    // Must come before the call below, which would otherwise go through a null pointer for an
    // input.
    if (!item.Settable())
        throw Failure(std::string(item.word) + " is an input: only the outside world sets it");
    if (item.set(value) != 1)
        throw Failure("could not set " + std::string(item.word) + ": " + Library_Failure());
}

void BoardSession::Clear_Watchdog()
{
    if (WDT_Clear_Timer() != 1)
        throw Failure("could not clear the watchdog: " + Library_Failure());
}

std::string BoardSession::Access_Path()
{
    const char *words = Library_Access_Path();
    if (words == nullptr)
        throw Failure(Library_Failure());
    return words;
}

} // namespace kestrun::core
