#include "library_state.h"

#include "Kestrun_IO.h"
#include "last_error.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace kestrun {

LibraryState libraryState{};
std::mutex libraryLock;

namespace {

#if !defined(_WIN32)
// A child made by fork() has one thread, the forking one, and a copy of the
// library's lock as it was: taken for good if another thread held it then.
// Taking the lock around fork() means the child's copy is always one this
// thread holds, which it gives back; the parent does the same.
void Lock_Before_Fork() { libraryLock.lock(); }
void Unlock_After_Fork() { libraryLock.unlock(); }
[[gnu::constructor]] void Guard_Forks() { pthread_atfork(Lock_Before_Fork, Unlock_After_Fork, Unlock_After_Fork); }
#endif

LibraryState &state = libraryState;

#if defined(_WIN32)
constexpr const char *NOT_FOUND_HINT = "put it beside the program or in the system folder";
#else
constexpr const char *NOT_FOUND_HINT = "install it beside libKestrun_IO.so, or add its folder to LD_LIBRARY_PATH";
#endif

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
    platform::Machine_Lock_Close();
    platform::Module_Free(state.driverModule);
    state.driverModule = nullptr;
    state.initializeEntry = nullptr;
    state.shutdownEntry = nullptr;
    state.getPortEntry = nullptr;
    state.setPortEntry = nullptr;
    state.driverErrorEntry = nullptr;
    state.driverLockEntry = nullptr;
    state.driverAtomicEntry = nullptr;
    state.driverPathEntry = nullptr;
    state.driverAtomic = 0;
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
    if (state.driverModule == nullptr) {
        const platform::LoadFailure why = platform::Module_Load_Failure();
        if (why.notFound)
            Set_Error(KESTRUN_IO_NO_DRIVER, std::string("the port-access driver module ") + platform::DRIVER_FILE_NAME +
                                                " was not found: " + NOT_FOUND_HINT);
        else
            Set_Error(KESTRUN_IO_NO_DRIVER, std::string("the port-access driver module ") + platform::DRIVER_FILE_NAME +
                                                " could not be loaded: " + why.reason);
        return FAILURE;
    }

    state.initializeEntry = Driver_Entry<InitializeWinIoFn>("InitializeWinIo");
    state.shutdownEntry = Driver_Entry<ShutdownWinIoFn>("ShutdownWinIo");
    state.getPortEntry = Driver_Entry<GetPortValFn>("GetPortVal");
    state.setPortEntry = Driver_Entry<SetPortValFn>("SetPortVal");
    state.driverErrorEntry = Driver_Entry<KestrunDriverErrorFn>("KestrunDriverError");
    state.driverLockEntry = Driver_Entry<KestrunDriverLockFn>("KestrunDriverLock");
    state.driverAtomicEntry = Driver_Entry<KestrunDriverAtomicFn>("KestrunDriverAtomic");
    state.driverPathEntry = Driver_Entry<KestrunDriverPathFn>("KestrunDriverPath");
    // A driver that cannot read or write ports is of no use: do not start it,
    // so that no operation ever reaches a missing entry.
    if (state.initializeEntry == nullptr || state.getPortEntry == nullptr || state.setPortEntry == nullptr) {
        std::string missing;
        for (const auto &[entry, name] :
             {std::pair<bool, const char *>{state.initializeEntry == nullptr, "InitializeWinIo"},
              {state.getPortEntry == nullptr, "GetPortVal"},
              {state.setPortEntry == nullptr, "SetPortVal"}})
            if (entry)
                missing += (missing.empty() ? "" : ", ") + std::string(name);
        Set_Error(KESTRUN_IO_DRIVER_INCOMPLETE, platform::Module_Path(state.driverModule) +
                                                    " is not a usable port-access driver: it lacks " + missing);
        return FAILURE;
    }

    const PortDriverResult result = state.initializeEntry();
    state.driverReady = static_cast<std::uint8_t>(result & 0xFFu);
    if (!Driver_Succeeded(result)) {
        std::string why = Driver_Says();
        if (why.empty()) {
            const std::string hint = platform::Port_IO_Hint();
            if (!hint.empty())
                why = ": " + hint;
        }
        Set_Error(KESTRUN_IO_DRIVER_REFUSED,
                  "the port-access driver " + platform::Module_Path(state.driverModule) + " refused to start" + why);
        return result;
    }
    // A driver whose every update is atomic against every other user of the
    // board (the kernel driver's, which holds its own lock) needs no lock
    // from us: none is opened, so none of its files need exist.
    state.driverAtomic =
        state.driverAtomicEntry != nullptr && Driver_Succeeded(state.driverAtomicEntry()) ? std::uint8_t{1} : 0;
    if (state.driverAtomic == 1)
        return result;
    // The lock belongs to the board, which the driver knows once started.
    if (!platform::Machine_Lock_Open(state.driverLockEntry != nullptr ? state.driverLockEntry() : nullptr))
        return FAILURE;
    return result;
}

std::string Driver_Says()
{
    if (state.driverErrorEntry == nullptr)
        return "";
    const char *text = state.driverErrorEntry();
    if (text == nullptr || *text == '\0')
        return "";
    return std::string(": ") + text;
}

} // namespace kestrun

using namespace kestrun;

// Starting and giving back the driver touch no port: neither waits for the
// board's lock, so that a caller going away is never kept from releasing.
extern "C" int Library_Initial(void)
{
    const std::lock_guard lock(libraryLock);
    if (!Library_Guard())
        return 0;
    Clear_Error();
    return 1;
}

extern "C" void Library_Release(void)
{
    const std::lock_guard lock(libraryLock);
    Driver_Unload();
    state.libraryReady = 0;
    Clear_Error();
}

// The words stay the calling thread's until its next call of this function:
// the driver's own text lives only until its shutdown.
extern "C" const char *Library_Access_Path(void)
{
    thread_local std::string words;
    const std::lock_guard lock(libraryLock);
    if (!Library_Guard())
        return nullptr;
    const char *said = state.driverPathEntry != nullptr ? state.driverPathEntry() : nullptr;
    words = said != nullptr && *said != '\0' ? std::string(said)
                                             : "port-access driver " + platform::Module_Path(state.driverModule);
    Clear_Error();
    return words.c_str();
}
