/*
 * Reads a script of timed actions and plays it against a board. Parse_Script checks the whole text
 * and turns each line into a Step, with Parse_Action choosing between setting inputs, failing and
 * healing, so a mistake in the last line is found before the first step is played. Play_Script
 * then waits for each step's time and applies its action. It relies on the steps being in order of
 * time, which Parse_Script enforces.
 */
#include "play.h"

#include "arguments.h"
#include "cli.h"

#include <csignal>
#include <sstream>

namespace kestrun::sim::tool {

using kestrun::core::InvalidInput;
using kestrun::core::UsageError;

namespace {

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

std::variant<SetStep, FailStep, HealStep> Parse_Action(const std::vector<std::string> &action)
{
    if (action.empty())
        throw UsageError("expected an action after the time: ITEM=VALUE..., fail or heal");
    const std::string &verb = action.front();
    if (verb == "heal") {
        if (action.size() > 1)
            throw UsageError("heal: unexpected argument '" + action[1] + "'");
        return HealStep{};
    }
    if (verb == "fail") {
        if (action.size() < 2)
            throw UsageError("fail: expected init, read or write");
        FailStep step{Parse_Fault_Kind(action[1]), std::nullopt};
        for (std::size_t i = 2; i < action.size(); ++i) {
            std::string port;
            // A separate value is taken whatever it looks like, and stepping i keeps it from being
            // read as another argument. The bare "--port" tested further down is therefore one
            // with nothing after it. If the option is repeated, the last port counts.
            if (action[i] == "--port" && i + 1 < action.size())
                port = action[++i];
            else if (action[i].starts_with("--port="))
                port = action[i].substr(7);
            else if (action[i] == "--port")
                throw UsageError("fail: option '--port' needs a value");
            else
                throw UsageError("fail: unexpected argument '" + action[i] + "'");
            step.port = Parse_Port(port);
        }
        if (step.kind == FaultKind::Init && step.port)
            throw UsageError("fail: --port applies to read and write only");
        return step;
    }
    if (verb.find('=') == std::string::npos)
        throw UsageError("unknown action '" + verb + "': expected ITEM=VALUE..., fail or heal");
    // The whole action is passed on, because the first word is itself an assignment and not a verb
    // to strip.
    return SetStep{Parse_Inputs(action)};
}

} // namespace

std::vector<Step> Parse_Script(std::istream &input, const std::string &name)
{
    // Read whole first, and no more than a script can sensibly hold: stdin
    // may be an endless stream.
    std::string script(MAX_SCRIPT_SIZE + 1, '\0');
    // One byte more than the limit is asked for, so a script of exactly MAX_SCRIPT_SIZE passes and
    // a longer one is noticed. A shorter script sets eof and fail on the stream, which is normal
    // here, so only bad counts as a read error.
    input.read(script.data(), static_cast<std::streamsize>(script.size()));
    if (input.bad())
        throw kestrun::core::Failure("cannot read " + name);
    // Cuts off the null characters left from the allocation, which would otherwise be parsed as
    // script text.
    script.resize(static_cast<std::size_t>(input.gcount()));
    if (script.size() > MAX_SCRIPT_SIZE)
        throw UsageError(name + ": longer than " + std::to_string(MAX_SCRIPT_SIZE / 1024 / 1024) +
                         " MiB, more than a script holds; it was not played");
    std::istringstream in(script);
    std::vector<Step> steps;
    std::string text;
    // Blank and comment lines are counted too, so the number in a message matches the line in the
    // file.
    for (int line = 1; std::getline(in, text); ++line) {
        if (const auto hash = text.find('#'); hash != std::string::npos)
            text.erase(hash);
        std::vector<std::string> fields = Words(text);
        if (fields.empty())
            continue;
        try {
            const auto at = kestrun::core::Parse_Duration(fields.front(), "time");
            // Equal times are allowed and play in the order written; a step at 1s after one at 2s
            // is refused.
            if (!steps.empty() && at < steps.back().at)
                throw UsageError("time " + fields.front() + " is before the time of the step before it (" +
                                 kestrun::core::Format_Duration(steps.back().at) + ")");
            fields.erase(fields.begin());
            steps.push_back({at, line, Parse_Action(fields)});
        } catch (const InvalidInput &error) {
            throw UsageError(name + ":" + std::to_string(line) + ": " + error.what());
        }
    }
    return steps;
}

int Play_Script(Board &board, const std::vector<Step> &steps)
{
    const kestrun::core::StopSignals stop({SIGINT, SIGTERM, SIGHUP});
    // All times count from this one moment: steps at 1s and 3s are due at start+1s and start+3s,
    // so time spent on board calls does not add up.
    const auto start = std::chrono::steady_clock::now();
    for (const Step &step : steps) {
        // A stop signal ends the play and its number is returned; the remaining steps are skipped
        // and those already applied are not undone here.
        if (const int signal = stop.Sleep_Until(start + step.at); signal != 0)
            return signal;
        if (const auto *set = std::get_if<SetStep>(&step.action))
            board.Set_Inputs(set->levels);
        else if (const auto *fail = std::get_if<FailStep>(&step.action))
            board.Fail(fail->kind, fail->port);
        else
            board.Heal();
    }
    return 0;
}

} // namespace kestrun::sim::tool
