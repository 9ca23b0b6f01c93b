#include "daemon.h"

#include "cli.h"
#include "commands.h"
#include "delivery.h"
#include "format.h"
#include "inbox.h"
#include "items.h"
#include "link.h"
#include "log.h"
#include "mirror.h"
#include "outbox.h"
#include "topics.h"
#include "edge_format.h"
#include "session.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace kestrun::mqtt {

using std::chrono::steady_clock;

namespace {

// An event's source: a command of this daemon, a change it saw and did not
// make (another program, the board itself), or an input's change.
constexpr const char *SOURCE_COMMAND = "command";
constexpr const char *SOURCE_UNKNOWN = "unknown";
constexpr const char *SOURCE_OUTSIDE = "outside";

// The format the configuration asks for.
std::unique_ptr<Format> Make_Format(const Config &config)
{
    if (config.sparkplug && config.json)
        return std::make_unique<sparkplug::BothFormats>(config);
    if (config.sparkplug)
        return std::make_unique<sparkplug::EdgeFormat>(config);
    return std::make_unique<Topics>(config);
}

class Daemon {
public:
    Daemon(const Config &config, const std::optional<Credentials> &credentials, Inbox &inbox)
        : config_(config), format_(Make_Format(config)), commands_(config.allowWatchdog, config.allowPowerDelays),
          mirror_(config.allowWatchdog), delivery_(config, Make_Run_Id()), inbox_(inbox),
          link_(config, credentials, format_->Will(), format_->Max_Incoming(), inbox)
    {
        link_.Set_Will_Source([this] { return format_->Next_Will(); });
    }

    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    int Run(core::BoardSession &board)
    {
        board_ = &board;
        delivery_.Open();
        format_->Opened(delivery_);
        // The state as the first connection shows it; a board that cannot be
        // read yet shows "unknown" until it can.
        if (const std::optional<Board_State> state = mirror_.Read(board))
            for (const core::Item &item : core::ITEMS)
                if (item.group != core::Group::Watchdog)
                    mirror_.Note(item, item.get(*state));

        link_.Start();

        std::optional<int> stop;
        for (auto poll = steady_clock::now() + config_.pollInterval; !stop;) {
            for (Event &event : inbox_.Take(poll)) {
                if (const auto *signal = std::get_if<Stop>(&event))
                    stop = signal->signal;
                else
                    Handle(event);
            }
            if (!stop && steady_clock::now() >= poll) {
                // Before the poll, so that a change it sees has until the
                // next one to be acknowledged: on a good link it then never
                // needs writing.
                delivery_.Commit(false);
                Poll();
                format_->Poll(connected_ ? &link_ : nullptr);
                poll = core::Next_Poll(poll, config_.pollInterval);
            }
            Flush();
        }
        Drain();
        Shut_Down();
        return core::EXIT_DONE;
    }

private:
    // ---- the board's items ----------------------------------------------------

    // An item has `value` now, as `source` made it: its state follows, and
    // an event tells of the change. A first value after none is known (the
    // board could not be read until now) is no change to tell of, unless a
    // command made it.
    void Note(const core::Item &item, int value, const char *source)
    {
        const Mirror::Noted noted = mirror_.Note(item, value);
        if (noted == Mirror::Noted::Same)
            return;
        if (connected_)
            format_->State(link_, mirror_, item);
        if (noted == Mirror::Noted::Changed || std::string_view(source) == SOURCE_COMMAND)
            delivery_.Push(std::string(item.word), core::Value_Word(item, value), source, Clock::now());
    }

    // A change this daemon did not make: an input's, or another program's
    // (or the board's own) change of an output or setting.
    void Poll()
    {
        const std::optional<Board_State> state = mirror_.Read(*board_);
        if (mirror_.Health_Changed() && connected_)
            format_->Health(link_, mirror_);
        if (!state)
            return;
        for (const core::Item &item : core::ITEMS)
            if (item.group != core::Group::Watchdog)
                Note(item, item.get(*state), item.group == core::Group::Input ? SOURCE_OUTSIDE : SOURCE_UNKNOWN);
    }

    // A command, from whichever format took it.
    Order Carry_Out(std::string_view name, std::string_view value)
    {
        const Order order = commands_.Parse(std::string(name), value);
        board_->Set(*order.item, order.value);
        Note(*order.item, order.value, SOURCE_COMMAND);
        return order;
    }

    void Flush()
    {
        if (connected_)
            delivery_.Flush([this](const Change &change) { return format_->Event(link_, change); });
    }

    // ---- events -------------------------------------------------------------

    void Handle(Event &event)
    {
        if (const auto *connected = std::get_if<Connected>(&event))
            On_Connected(connected->rc);
        else if (const auto *lost = std::get_if<Disconnected>(&event))
            On_Disconnected(lost->rc);
        else if (const auto *acked = std::get_if<Acked>(&event))
            delivery_.Acked(acked->mid);
        else if (auto *incoming = std::get_if<Incoming>(&event))
            format_->Received(link_, *incoming,
                              [this](std::string_view name, std::string_view value) { return Carry_Out(name, value); });
        else if (const auto *unreachable = std::get_if<Unreachable>(&event))
            On_Unreachable(*unreachable);
    }

    void On_Connected(int rc)
    {
        if (rc != 0) {
            // The broker refused us (bad credentials, not authorised): the
            // network thread tries again after the reconnection delay.
            if (!refused_)
                Log("the broker at " + link_.Where() + " refused the connection: " + Link::Refusal(rc));
            refused_ = true;
            return;
        }
        refused_ = false;
        unreachable_ = false;
        connected_ = true;
        Log("connected to " + link_.Where());
        format_->Connected(link_, mirror_);
        if (delivery_.Size() > 0)
            Log("delivering " + std::to_string(delivery_.Size()) + " changes kept while the broker was unreachable");
    }

    void On_Unreachable(const Unreachable &why)
    {
        // Once per outage: a dead zone can last hours.
        if (!unreachable_ && !refused_)
            Log("cannot reach the broker at " + link_.Where() + " (" + Link::Reason(why) +
                "); keeping changes and trying again");
        unreachable_ = true;
    }

    void On_Disconnected(int rc)
    {
        delivery_.Connection_Lost();
        if (connected_) {
            Log("lost the connection to " + link_.Where() + " (" + link_.Lost_Reason(rc) +
                "); keeping changes until it is back");
            // The first failure to connect again is logged too, with its reason.
            unreachable_ = false;
        }
        connected_ = false;
    }

    // ---- the stop -------------------------------------------------------------

    // SIGTERM: what is queued gets up to drain_timeout to reach the broker,
    // while the connection lasts; the board is not read any more.
    void Drain()
    {
        if (!connected_ || delivery_.Size() == 0 || config_.drainTimeout <= core::Duration::zero())
            return;
        Log("delivering " + std::to_string(delivery_.Size()) + " queued changes before the stop (at most " +
            core::Format_Duration(config_.drainTimeout) + ")");
        const auto deadline = steady_clock::now() + config_.drainTimeout;
        while (connected_ && delivery_.Size() > 0 && steady_clock::now() < deadline) {
            Flush();
            for (Event &event : inbox_.Take(std::min(deadline, steady_clock::now() + std::chrono::milliseconds(100))))
                if (!std::holds_alternative<Incoming>(event) && !std::holds_alternative<Stop>(event))
                    Handle(event);
            delivery_.Commit(false);
        }
    }

    void Shut_Down()
    {
        // A clean stop sends no last will: the format says it is offline
        // itself, and the broker gets a moment to take it.
        std::optional<int> mid;
        if (connected_)
            for (const Message &offline : format_->Offline())
                mid = link_.Publish(offline);
        // The broker acknowledges in order: the last one's acknowledgement
        // covers them all.
        if (mid) {
            const auto deadline = steady_clock::now() + std::chrono::seconds(3);
            for (bool acked = false; !acked && steady_clock::now() < deadline;)
                for (const Event &event : inbox_.Take(deadline))
                    if (const auto *ack = std::get_if<Acked>(&event)) {
                        delivery_.Acked(ack->mid);
                        acked = acked || ack->mid == *mid;
                    }
        }
        link_.Stop();
        delivery_.Close();
    }

    const Config &config_;
    std::unique_ptr<Format> format_;
    Commands commands_;
    Mirror mirror_;
    Delivery delivery_;
    Inbox &inbox_;
    Link link_;
    core::BoardSession *board_ = nullptr;
    bool connected_ = false;
    bool refused_ = false;
    bool unreachable_ = false;
};

} // namespace

int Run_Daemon(const Config &config, const std::optional<Credentials> &credentials)
{
    // Blocked before any thread starts, so that every thread inherits it and
    // only the signal thread takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Never freed: the signal thread may still wait on it while the process ends.
    static Inbox *const inbox = new Inbox;
    std::thread([stops] {
        int signal = 0;
        if (sigwait(&stops, &signal) == 0)
            inbox->Post(Stop{signal});
    }).detach();

    Daemon daemon(config, credentials, *inbox);

    core::BoardSession board;
    Log("board " + config.boardId + " on " + config.host + ":" + std::to_string(config.Port()) + ", topics under " +
        config.Base());
    return daemon.Run(board);
}

} // namespace kestrun::mqtt
