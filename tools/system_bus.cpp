/*
 * Asks logind and systemd over the system bus, through libsystemd functions looked up at run time.
 * The first call of Sd_Bus loads the library and fills a table of function pointers that later
 * calls share. A SystemBus opens one connection; its methods make blocking calls on it and turn a
 * negative sd-bus result into a core::Failure. Errors, replies and strings are held by small
 * owners, so that a throw releases them too.
 */
#include "system_bus.h"

#include "cli.h"

// The declarations only: libsystemd is loaded when the bus is first needed
// (see Sd_Bus), so that the commands that never reach the bus, nearly all
// of them, do not load it and what it depends on at every start.
#include <systemd/sd-bus.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace kestrun::tools {

namespace {

// The sd-bus functions this file calls, from libsystemd loaded at run time.
struct SdBus {
    // decltype does not evaluate its operand: the members get the exact types of the header's
    // functions without the program having to link with libsystemd.
    decltype(&::sd_bus_open_system) open_system;
    decltype(&::sd_bus_set_method_call_timeout) set_method_call_timeout;
    decltype(&::sd_bus_flush_close_unref) flush_close_unref;
    decltype(&::sd_bus_error_free) error_free;
    decltype(&::sd_bus_message_unref) message_unref;
    decltype(&::sd_bus_call_method) call_method;
    decltype(&::sd_bus_message_enter_container) message_enter_container;
    decltype(&::sd_bus_message_read) message_read;
    decltype(&::sd_bus_path_encode) path_encode;
    decltype(&::sd_bus_get_property_string) get_property_string;
};

constexpr const char *LIBSYSTEMD = "libsystemd.so.0";

template <typename Function>
void Resolve(void *library, Function &function, const char *name)
{
    void *symbol = dlsym(library, name);
    if (symbol == nullptr)
        throw core::Failure(std::string("could not reach the system bus: ") + LIBSYSTEMD + " lacks " + name);
    // Nothing checks the type here, so each call of Resolve must pair a member with the name of
    // the very function it was declared from.
    function = reinterpret_cast<Function>(symbol);
}

// RTLD_NOW makes a symbol that libsystemd itself cannot resolve fail here, with a message, and not
// in the middle of a later call.
SdBus Load_Sd_Bus()
{
    // Kept loaded for the rest of the process: a bus may be open until exit.
    void *library = dlopen(LIBSYSTEMD, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message once read, so it is kept; it may be null, which a std::string
        // must not be built from.
        const char *why = dlerror();
        throw core::Failure(std::string("could not reach the system bus: could not load ") + LIBSYSTEMD + " (" +
                            (why != nullptr ? why : "no reason given") + "); is systemd's library installed?");
    }
    // A member added to SdBus needs its own Resolve below, or it stays null.
    SdBus api{};
    Resolve(library, api.open_system, "sd_bus_open_system");
    Resolve(library, api.set_method_call_timeout, "sd_bus_set_method_call_timeout");
    Resolve(library, api.flush_close_unref, "sd_bus_flush_close_unref");
    Resolve(library, api.error_free, "sd_bus_error_free");
    Resolve(library, api.message_unref, "sd_bus_message_unref");
    Resolve(library, api.call_method, "sd_bus_call_method");
    Resolve(library, api.message_enter_container, "sd_bus_message_enter_container");
    Resolve(library, api.message_read, "sd_bus_message_read");
    Resolve(library, api.path_encode, "sd_bus_path_encode");
    Resolve(library, api.get_property_string, "sd_bus_get_property_string");
    return api;
}

// Loaded once, on first use; a load that failed is tried again next time.
const SdBus &Sd_Bus()
{
    static const SdBus api = Load_Sd_Bus();
    return api;
}

constexpr const char *LOGIND = "org.freedesktop.login1";
constexpr const char *LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char *LOGIND_MANAGER = "org.freedesktop.login1.Manager";

struct Error {
    sd_bus_error error{nullptr, nullptr, 0}; // SD_BUS_ERROR_NULL, a C compound literal
    ~Error() { Sd_Bus().error_free(&error); }
    std::string Text(int code) const
    {
        // The other side's own words come first. Without them the code is read as a negative
        // errno: -13 becomes strerror(13), "Permission denied".
        if (error.message != nullptr)
            return error.message;
        return std::strerror(-code);
    }
};

struct MessageDeleter {
    void operator()(sd_bus_message *message) const { Sd_Bus().message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

[[noreturn]] void Fail(const std::string &what, int code, const Error *error = nullptr)
{
    throw core::Failure(what + ": " + (error != nullptr ? error->Text(code) : std::strerror(-code)));
}

// "sleep:shutdown:idle" names shutdown.
bool Names_Shutdown(std::string_view what)
{
    while (!what.empty()) {
        // Only a whole item matches. In "sleep:shutdown" the colon is at 5, so six characters go
        // and "shutdown" is compared next; without a colon, substr takes all that is left.
        const auto colon = what.find(':');
        if (what.substr(0, colon) == "shutdown")
            return true;
        if (colon == std::string_view::npos)
            break;
        what.remove_prefix(colon + 1);
    }
    return false;
}

} // namespace

SystemBus::SystemBus(std::chrono::microseconds callTimeout) : callTimeout_(callTimeout)
{
    if (const int r = Sd_Bus().open_system(&bus_); r < 0)
        Fail("could not connect to the system bus", r);
    if (callTimeout.count() > 0)
        Sd_Bus().set_method_call_timeout(bus_, static_cast<uint64_t>(callTimeout.count()));
}

// Made only once libsystemd was loaded.
SystemBus::~SystemBus() { Sd_Bus().flush_close_unref(bus_); }

std::vector<Inhibitor> SystemBus::Shutdown_Inhibitors()
{
    Error error;
    sd_bus_message *raw = nullptr;
    int r = Sd_Bus().call_method(bus_, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "ListInhibitors", &error.error, &raw, "");
    Message reply(raw);
    // `reply` owns the message before the result is looked at, so this throw releases whatever
    // came.
    if (r < 0)
        Fail("could not list logind's inhibitors", r, &error);
    std::vector<Inhibitor> held;
    if ((r = Sd_Bus().message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(ssssuu)")) < 0)
        Fail("logind's inhibitors", r);
    for (;;) {
        // The strings read point into the reply and last only as long as it does; push_back copies
        // them into the Inhibitor. uid is read because the signature demands it.
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;
        r = Sd_Bus().message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r < 0)
            Fail("logind's inhibitors", r);
        if (r == 0)
            break;
        const std::string_view how = mode;
        if (Names_Shutdown(what) && (how == "block" || how == "delay"))
            held.push_back({who, why, mode, pid});
    }
    return held;
}

void SystemBus::Power_Off()
{
    // The reply itself is not wanted, yet the call still waits for logind's answer, so a refusal
    // arrives here as an error.
    Error error;
    // interactive = false: polkit decides from its rules alone.
    if (const int r =
            Sd_Bus().call_method(bus_, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "PowerOff", &error.error, nullptr, "b", 0);
        r < 0)
        Fail("logind refused the power-off", r, &error);
}

std::string SystemBus::Unit_State(const std::string &unit)
{
    char *path = nullptr;
    // Bus paths allow few characters, so the unit's name is escaped: "cron.service" ends the path
    // as "cron_2eservice". The result is allocated, and `owned` frees it.
    if (const int r = Sd_Bus().path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path); r < 0)
        Fail("unit " + unit, r);
    const std::unique_ptr<char, decltype(&free)> owned(path, &free);
    Error error;
    char *state = nullptr;
    if (const int r = Sd_Bus().get_property_string(bus_, "org.freedesktop.systemd1", path,
                                                 "org.freedesktop.systemd1.Unit", "ActiveState", &error.error, &state);
        r < 0) {
        // Only a limit given to the constructor can be named; at 0 sd-bus's own applies and the
        // general message below is used.
        if (r == -ETIMEDOUT && callTimeout_.count() > 0)
            throw core::Failure("systemd did not answer about " + unit + " within " +
                                core::Format_Duration(std::chrono::duration_cast<core::Duration>(callTimeout_)));
        Fail("could not ask systemd about " + unit, r, &error);
    }
    const std::unique_ptr<char, decltype(&free)> ownedState(state, &free);
    return state;
}

} // namespace kestrun::tools
