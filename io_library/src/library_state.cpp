#include "library_state.h"

#include "Kestrun_IO.h"

namespace kestrun {

LibraryState libraryState{};
std::mutex libraryLock;

namespace {

LibraryState &state = libraryState;

template <typename Fn> Fn Driver_Entry(const char *name)
{
    return reinterpret_cast<Fn>(platform::Module_Entry(state.driverModule, name));
}

// Gives back the load recorded in the state, shutting the driver down first
// when its last start asked for it.
void Driver_Unload()
{
    if (state.driverModule == nullptr)
        return;
    if (state.driverReady != 0 && state.shutdownEntry != nullptr) {
        state.shutdownEntry();
        state.driverReady = 0;
    }
    platform::Module_Free(state.driverModule);
    state.driverModule = nullptr;
    state.initializeEntry = nullptr;
    state.shutdownEntry = nullptr;
    state.getPortEntry = nullptr;
    state.setPortEntry = nullptr;
}

} // namespace

PortDriverResult Driver_Load()
{
    constexpr PortDriverResult FAILURE = 0;

    // An earlier failed attempt still holds a load of the driver module: give
    // it back, so that loads never pile up and one Library_Release always
    // unloads the module completely.
    Driver_Unload();

    state.driverModule = platform::Module_Load(platform::DRIVER_FILE_NAME);
    if (state.driverModule == nullptr)
        return FAILURE;

    state.initializeEntry = Driver_Entry<InitializeWinIoFn>("InitializeWinIo");
    state.shutdownEntry = Driver_Entry<ShutdownWinIoFn>("ShutdownWinIo");
    state.getPortEntry = Driver_Entry<GetPortValFn>("GetPortVal");
    state.setPortEntry = Driver_Entry<SetPortValFn>("SetPortVal");
    if (state.initializeEntry == nullptr)
        return FAILURE;
    // A driver that cannot read or write ports is of no use: do not start it,
    // so that no operation ever reaches a missing entry.
    if (state.getPortEntry == nullptr || state.setPortEntry == nullptr)
        return FAILURE;

    const PortDriverResult result = state.initializeEntry();
    state.driverReady = static_cast<std::uint8_t>(result & 0xFFu);
    return result;
}

} // namespace kestrun

using namespace kestrun;

extern "C" int Library_Initial(void)
{
    OperationLock lock;
    if (!lock)
        return 0;
    return Library_Guard() ? 1 : 0;
}

extern "C" void Library_Release(void)
{
    // Giving the driver back touches no port, and a caller that is going
    // away must not be left holding it: release with or without the lock.
    OperationLock lock;
    Driver_Unload();
    state.libraryReady = 0;
}
