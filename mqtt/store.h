// The queue file: the outbox kept on disk, so that changes not yet delivered
// outlive a restart, a crash or a power cut.
//
// SQLite in WAL mode: a commit appends to the log and syncs it once, instead
// of rewriting the database and a rollback journal (fewer writes to flash),
// and a commit cut short by a power cut is simply not there on the next
// start. Each write is one transaction of everything the outbox noted since
// the last one, so that a steady stream of changes costs one commit per
// commit_interval, however many changes it holds; a change that is
// acknowledged before its commit is never written at all.
//
// Every failure throws a StoreError carrying SQLite's reason; the daemon
// then keeps its queue in memory and tries the file again at every commit,
// writing all it holds once the file takes it.
#pragma once

#include "outbox.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace kestrun::mqtt {

class StoreError : public std::runtime_error {
public:
    StoreError(const std::string &why, bool corrupt) : std::runtime_error(why), corrupt_(corrupt) {}
    // The file is no database, or a damaged one (not: full, unwritable).
    bool Corrupt() const { return corrupt_; }

private:
    bool corrupt_;
};

class Store {
public:
    enum class Access { Write, Read };

    // Opens the queue file, making it (mode 0600) where there is none; with
    // Access::Read, only to read what it holds (a file that cannot be
    // written now), from a copy in a temporary folder: a write then goes to
    // the copy, never to the file. The folder must exist and be the daemon's
    // user's or root's, the file the daemon's user's, and neither writable by
    // anyone else: else a StoreError names the owner and the mode.
    explicit Store(std::string path, Access access = Access::Write);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    struct Kept {
        std::vector<Change> entries; // in order
        std::uint64_t nextSeq = 1;
        std::string error; // why the rest could not be read; empty when all could
        // Changes the file should hold and could not give: the seqs missing
        // among and after those read (a notice's range counts as given).
        std::uint64_t lost = 0;
    };
    // Everything earlier runs left, as far as it can be read: in a damaged
    // file, every row that can still be reached, row by row around the
    // damaged pages.
    Kept Load();

    // Writes the journal and the next seq in one transaction; `replace`:
    // the journal is the whole queue, and whatever else the file holds goes.
    void Write(const Outbox::Journal &journal, std::uint64_t nextSeq, bool replace = false);

    // A number kept beside the queue across runs (the Sparkplug bdSeq), by
    // name; nothing where it was never written. Written at once, in a
    // transaction of its own.
    std::optional<std::int64_t> Read_Value(const std::string &name);
    void Write_Value(const std::string &name, std::int64_t value);

    const std::string &Path() const { return path_; }
    std::uint64_t Commits() const { return commits_; }

    // Moves a damaged queue file (and its log) aside as
    // <path>.<why>-<UTC time>; returns the new name.
    static std::string Move_Aside(const std::string &path, const std::string &why = "corrupt");

private:
    struct Scan;
    void Close();
    void Exec(const char *sql);
    void Salvage(Kept &kept);
    [[noreturn]] void Fail(); // throws SQLite's reason for the last call

    std::string path_;
    std::string copy_;         // the folder of the copy read instead (Access::Read)
    std::int64_t lastKey_ = 0; // of the last row Load read in order
    sqlite3 *db_ = nullptr;
    std::uint64_t commits_ = 0;
};

} // namespace kestrun::mqtt
