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
// then keeps its queue in memory only.
#pragma once

#include "outbox.h"

#include <cstdint>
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
    // Opens the queue file, making it (mode 0600) where there is none. The
    // folder must exist and be writable by no other user.
    explicit Store(std::string path);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    struct Kept {
        std::vector<Change> entries; // in order
        std::uint64_t nextSeq = 1;
        std::string error; // why the rest could not be read; empty when all could
    };
    // Everything earlier runs left, as far as it can be read.
    Kept Load();

    // Writes the journal and the next seq in one transaction.
    void Write(const Outbox::Journal &journal, std::uint64_t nextSeq);

    const std::string &Path() const { return path_; }
    std::uint64_t Commits() const { return commits_; }

    // Moves a damaged queue file (and its log) aside as
    // <path>.corrupt-<UTC time>; returns the new name.
    static std::string Move_Aside(const std::string &path);

private:
    void Exec(const char *sql);
    [[noreturn]] void Fail(); // throws SQLite's reason for the last call

    std::string path_;
    sqlite3 *db_ = nullptr;
    std::uint64_t commits_ = 0;
};

} // namespace kestrun::mqtt
