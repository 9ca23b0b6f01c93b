// The lines of a hook's or a check's output, as kestrun-io splits and caps
// them: whatever a program prints, and however the reads cut it up, every
// byte is either handed on in a line or counted. Input: two bytes that set
// the caps and the size of the reads, then the output.
#include "harness.h"
#include "programs.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    if (size < 2)
        return 0;
    const std::size_t cap = 1 + data[0] * 8u;
    const std::size_t lineCap = 1 + (data[0] & 0x0Fu) * 4u;
    const std::size_t chunk = 1 + data[1];
    const std::string_view output = kestrun::fuzz::As_Text(data + 2, size - 2);

    std::string joined;
    std::size_t kept = 0;
    kestrun::tools::OutputLines lines(
        [&](std::string_view line) {
            kestrun::fuzz::Require(line.find('\n') == std::string_view::npos, "no newline inside a line");
            kestrun::fuzz::Require(line.size() <= lineCap, "no line longer than its cap");
            kept += line.size();
            joined.append(line).push_back('\n');
        },
        cap, lineCap);
    for (std::size_t at = 0; at < output.size(); at += chunk)
        lines.Feed(output.substr(at, chunk));
    lines.Finish();

    const auto newlines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    kestrun::fuzz::Require(kept == lines.Kept() && kept <= cap, "no more handed on than the cap");
    kestrun::fuzz::Require(lines.Kept() + lines.Left_Out() == output.size() - newlines, "every byte kept or counted");
    if (lines.Left_Out() == 0) {
        std::string expected(output);
        if (!expected.empty() && expected.back() != '\n')
            expected.push_back('\n');
        // Past the cap, empty lines are no lines: only when nothing was cut
        // is the output handed on as it came.
        kestrun::fuzz::Require(kept < cap ? joined == expected : true, "the output as it came, when under the caps");
    }
    return 0;
}
