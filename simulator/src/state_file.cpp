/*
 * Judges mapped bytes as a board of this build, writes a fresh board's header, and chooses the
 * state file's path. Check and Fill work on memory the caller has mapped, while Check_Replaceable
 * reads the file itself through its path. Refusals are StateFileErrors whose Problem tells a
 * caller such as the reset command whether the file may be replaced. Fill and Check must agree on
 * each header field, so a change to one needs the same change in the other.
 */
#include "state_file.h"

#include "layout.h"
#include "model.h"
#include "platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kestrun::sim {

using layout::SharedBoard;

namespace {

std::string Describe_Size(std::size_t actual, std::size_t expected)
{
    return std::to_string(actual) + " of " + std::to_string(expected) + " bytes";
}

std::string Reset_Hint(const std::string &path)
{
    return "run 'kestrun-sim reset --state " + path + "' to start a fresh board there";
}

[[noreturn]] void Refuse_Not_Ours(const std::string &path)
{
    throw StateFileError(StateFileError::Problem::NotOurs,
                         path + " is not a kestrun-sim state file and was left as it is; point --state or "
                                "KESTRUN_SIM_STATE at another file, or remove this one");
}

} // namespace

// Tests run from the least assumption to the most: nothing is read before `size` shows it is
// there, and nothing is written until every refusal is behind. `size` is the file's length, which
// may exceed what is mapped; a file longer than SharedBoard passes, and only the SharedBoard part
// is used.
void state_file::Check(const std::string &path, void *data, std::size_t size, const Clock &clock, bool alone)
{
    using Problem = StateFileError::Problem;
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Must come first: for an empty file the Windows layer maps nothing and passes a null `data`.
    if (size == 0)
        throw StateFileError(Problem::Truncated,
                             path + " is empty, not a board; " + Reset_Hint(path) + " (the file was left as it is)");
    // A file shorter than the magic counts as foreign, not truncated, so that no reset hint is
    // offered for it.
    if (size < sizeof layout::MAGIC || std::memcmp(bytes, layout::MAGIC, sizeof layout::MAGIC) != 0)
        Refuse_Not_Ours(path);
    if (size < sizeof(layout::Header))
        throw StateFileError(Problem::Truncated, path + " is truncated (" + Describe_Size(size, sizeof(SharedBoard)) +
                                                     "); " + Reset_Hint(path) + " (the file was left as it is)");
    layout::Header header;
    std::memcpy(&header, data, sizeof header);
    // The version is judged before the sizes and before the full length, so a shorter file of
    // another version is reported as that and not as damaged.
    if (header.version != layout::VERSION)
        throw StateFileError(Problem::OtherVersion,
                             path + " is a state file of version " + std::to_string(header.version) +
                                 ", this simulator reads version " + std::to_string(layout::VERSION) + "; " +
                                 Reset_Hint(path) + " (the file was left as it is)");
    if (header.headerSize != sizeof(layout::Header) || header.fileSize != sizeof(SharedBoard) ||
        header.abi != layout::ABI)
        throw StateFileError(Problem::OtherLayout,
                             path + " was made by a simulator built differently (32/64-bit or another layout); " +
                                 Reset_Hint(path) + " (the file was left as it is)");
    if (size < sizeof(SharedBoard))
        throw StateFileError(Problem::Truncated, path + " is truncated (" + Describe_Size(size, sizeof(SharedBoard)) +
                                                     "); " + Reset_Hint(path) + " (the file was left as it is)");

    auto &board = *static_cast<SharedBoard *>(data);
    // A fault byte of no defined mode would show a fault that no access
    // meets (or the other way round): the board cannot be trusted.
    const auto undefined = [&](const char *what, unsigned value) {
        // This always throws, so the checks below need no return after calling it.
        throw StateFileError(Problem::OtherLayout, path + " holds an undefined " + what + " fault setting (" +
                                                       std::to_string(value) + "); " + Reset_Hint(path) +
                                                       " (the file was left as it is)");
    };
    if (board.failInit > 1)
        undefined("init", board.failInit);
    if (board.failRead > 2)
        undefined("read", board.failRead);
    if (board.failWrite > 2)
        undefined("write", board.failWrite);

    // Nobody else has the board: nobody can hold its lock, whatever a copy of
    // the file, or a holder that died with the machine, left in it.
    if (alone)
        platform::Lock_Init(board.lock);
    const std::string boot = platform::Boot_Id();
    // Zero padding matters: the whole field is compared below, and Fill leaves the same zeros
    // behind a short id. At most BOOT_ID_SIZE - 1 bytes are copied, so the last stays zero.
    char current[layout::BOOT_ID_SIZE] = {};
    std::memcpy(current, boot.data(), std::min(boot.size(), sizeof current - 1));
    if (std::memcmp(current, board.header.bootId, sizeof current) != 0) {
        // No process of an earlier run can still hold the lock, whatever its
        // word says; nor does the watchdog's monotonic start time mean
        // anything now.
        platform::Lock_Init(board.lock);
        board.wdtKickNs = clock.Now().monotonicNs;
        // Storing the id keeps the next opener in this run from setting up the lock again under a
        // holder.
        std::memcpy(board.header.bootId, current, sizeof current);
    }
}

// `data` must be zeroed: the bytes behind a short boot id are not written here, and Check compares
// them.
void state_file::Fill(void *data, const Clock &clock)
{
    auto &board = *static_cast<SharedBoard *>(data);
    std::memcpy(board.header.magic, layout::MAGIC, sizeof layout::MAGIC);
    board.header.version = layout::VERSION;
    board.header.headerSize = sizeof(layout::Header);
    board.header.fileSize = sizeof(SharedBoard);
    board.header.abi = layout::ABI;
    const std::string boot = platform::Boot_Id();
    std::memcpy(board.header.bootId, boot.data(), std::min(boot.size(), layout::BOOT_ID_SIZE - 1));
    platform::Lock_Init(board.lock);
    model::Fresh_Board(board, clock.Now());
}

void state_file::Check_Replaceable(const std::string &path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return;
    char magic[sizeof layout::MAGIC] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw StateFileError(StateFileError::Problem::Io, "cannot read " + path + "; it was left as it is");
    in.read(magic, sizeof magic);
    // An empty file gives 0 and may be replaced; a count from 1 to one less than the magic's size
    // is refused as foreign.
    const auto got = static_cast<std::size_t>(in.gcount());
    const bool regular = std::filesystem::is_regular_file(path, error);
    if (!regular || (got != 0 && (got < sizeof magic || std::memcmp(magic, layout::MAGIC, sizeof magic) != 0)))
        Refuse_Not_Ours(path);
}

// An empty explicit path or an empty variable counts as not given and falls through to the next
// choice. The default folder is asked for last because that call may create the folder, or throw.
std::string Resolve_State_Path(const std::optional<std::string> &explicitPath)
{
    if (explicitPath && !explicitPath->empty())
        return *explicitPath;
    if (const char *fromEnvironment = std::getenv("KESTRUN_SIM_STATE"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return platform::Default_State_Folder() + "/board.state";
}

} // namespace kestrun::sim
