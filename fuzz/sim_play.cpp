// The scripts `kestrun-sim play` plays, checked whole before the first step.
#include "harness.h"
#include "play.h"

#include "cli.h"

#include <sstream>

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    // The view has no terminating NUL, so the string is built from its length, which also keeps
    // any NUL bytes inside the script.
    std::istringstream script{std::string(fuzz::As_Text(data, size))};
    std::vector<sim::tool::Step> steps;
    try {
        steps = sim::tool::Parse_Script(script, "fuzz.script");
    } catch (const core::InvalidInput &) {
        return 0;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        fuzz::Require(steps[i].at.count() >= 0 && steps[i].at <= core::MAX_DURATION, "a step's time is in bounds");
        // The test for the first step comes first and keeps steps[i - 1] in range. Equal times
        // pass: 0, 5, 5 is accepted, 5, 3 is not.
        fuzz::Require(i == 0 || steps[i - 1].at <= steps[i].at, "the times do not decrease");
        if (const auto *fail = std::get_if<sim::tool::FailStep>(&steps[i].action))
            fuzz::Require(fail->kind != sim::FaultKind::Init || !fail->port, "no port for an init fault");
        // Starting b after a compares each pair once and no level with itself: three levels give
        // 0-1, 0-2 and 1-2.
        if (const auto *set = std::get_if<sim::tool::SetStep>(&steps[i].action))
            for (std::size_t a = 0; a < set->levels.size(); ++a)
                for (std::size_t b = a + 1; b < set->levels.size(); ++b)
                    fuzz::Require(set->levels[a].input != set->levels[b].input, "each input once in a step");
    }
    return 0;
}
