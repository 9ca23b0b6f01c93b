#include "store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace kestrun::mqtt {

namespace {

constexpr const char *SCHEMA = "CREATE TABLE IF NOT EXISTS queue ("
                               " key INTEGER PRIMARY KEY," // the outbox's order
                               " seq INTEGER NOT NULL,"
                               " time_us INTEGER NOT NULL,"
                               " name TEXT NOT NULL, value TEXT NOT NULL, source TEXT NOT NULL, run TEXT NOT NULL,"
                               " dropped INTEGER NOT NULL, first_seq INTEGER NOT NULL, last_seq INTEGER NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

struct Finalize {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

bool Is_Corrupt(int code)
{
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::int64_t Micros(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

std::string Text(sqlite3_stmt *statement, int column)
{
    const unsigned char *text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

std::string Mode_Text(mode_t mode)
{
    char text[8]{};
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whoever else may write the folder may put any file in the queue's place,
// and whoever else may write the file may put forged events in it: both
// belong to the daemon's user (the folder may be root's) and nobody else may
// write them.
void Check_Folder(const std::string &path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        throw StoreError("its folder " + folder + ": " + std::strerror(errno), false);
    if (!S_ISDIR(info.st_mode))
        throw StoreError("its folder " + folder + " is not a folder", false);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != geteuid() && info.st_uid != 0))
        throw StoreError("its folder " + folder + " (owner uid " + std::to_string(info.st_uid) + ", mode " +
                             Mode_Text(info.st_mode) + ") is writable by other users than uid " +
                             std::to_string(geteuid()) +
                             ": it must be theirs or root's, and writable by its owner only",
                         false);
}

// Made by us with mode 0600 before SQLite opens it (SQLite's own would
// follow the umask); its log file takes the same mode from it. To be read
// only, it must exist.
void Make_File(const std::string &path, Store::Access access)
{
    const int flags = access == Store::Access::Write ? O_RDWR | O_CREAT : O_RDONLY | O_NONBLOCK;
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StoreError(std::strerror(errno), false);
    struct stat info {};
    const bool status = fstat(fd, &info) == 0;
    const int error = errno;
    const bool ours = status && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (ours && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 && access == Store::Access::Write)
        fchmod(fd, 0600);
    close(fd);
    if (!status)
        throw StoreError(std::strerror(error), false);
    if (!S_ISREG(info.st_mode))
        throw StoreError("not a regular file", false);
    if (!ours)
        throw StoreError("owner uid " + std::to_string(info.st_uid) + ", mode " + Mode_Text(info.st_mode) +
                             ": it must be uid " + std::to_string(geteuid()) +
                             "'s and writable by its owner only, else others could put events in it",
                         false);
}

} // namespace

// A WAL database cannot be opened where nothing can be written (its log
// needs an index beside it): the file and its log are read from a copy in a
// folder of our own.
std::string Copy_To_Read(const std::string &path)
{
    std::string folder = (std::filesystem::temp_directory_path() / "kestrun-mqtt.XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr)
        throw StoreError(std::string("no folder to read it in: ") + std::strerror(errno), false);
    std::error_code error;
    std::filesystem::copy_file(path, folder + "/queue.db", error);
    if (!error && std::filesystem::exists(path + "-wal"))
        std::filesystem::copy_file(path + "-wal", folder + "/queue.db-wal", error);
    if (error) {
        std::filesystem::remove_all(folder);
        throw StoreError("cannot copy it to read it: " + error.message(), false);
    }
    return folder;
}

Store::Store(std::string path, Access access) : path_(std::move(path))
{
    Check_Folder(path_);
    Make_File(path_, access);
    if (access == Access::Read)
        copy_ = Copy_To_Read(path_);
    const std::string open = copy_.empty() ? path_ : copy_ + "/queue.db";
    try {
        if (sqlite3_open_v2(open.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK)
            throw StoreError(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory", false);
        // One daemon per file, and no shared-memory index beside it.
        Exec("PRAGMA locking_mode=EXCLUSIVE");
        Statement mode;
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &raw, nullptr) != SQLITE_OK)
            Fail();
        mode.reset(raw);
        if (sqlite3_step(mode.get()) != SQLITE_ROW)
            Fail();
        if (Text(mode.get(), 0) != "wal")
            throw StoreError("cannot use a write-ahead log", false);
        mode.reset();
        // A commit is on the disk when it returns: what counts as queued
        // survives a power cut.
        Exec("PRAGMA synchronous=FULL");
        Exec(SCHEMA);
    } catch (...) {
        Close();
        throw;
    }
}

Store::~Store() { Close(); }

void Store::Close()
{
    sqlite3_close(db_);
    db_ = nullptr;
    if (!copy_.empty())
        std::filesystem::remove_all(copy_);
}

void Store::Exec(const char *sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail();
}

void Store::Fail()
{
    const int code = sqlite3_extended_errcode(db_);
    throw StoreError(sqlite3_errmsg(db_), Is_Corrupt(code));
}

// The rows of the queue in the order of their key, from a key on (or down
// from it), for as long as the pages they lie in can be read.
struct Store::Scan {
    Scan(sqlite3 *db, bool down)
    {
        sqlite3_stmt *raw = nullptr;
        const char *sql = down ? "SELECT key, seq, time_us, name, value, source, run, dropped, first_seq, last_seq"
                                 " FROM queue WHERE key <= ?1 ORDER BY key DESC"
                               : "SELECT key, seq, time_us, name, value, source, run, dropped, first_seq, last_seq"
                                 " FROM queue WHERE key >= ?1 ORDER BY key";
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK)
            statement.reset(raw);
    }

    // Starts at `key`; false when not even the first row could be reached.
    bool Start(std::int64_t key)
    {
        sqlite3_reset(statement.get());
        sqlite3_bind_int64(statement.get(), 1, key);
        rc = sqlite3_step(statement.get());
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    bool Row() const { return rc == SQLITE_ROW; }
    void Next() { rc = sqlite3_step(statement.get()); }
    std::int64_t Key() const { return sqlite3_column_int64(statement.get(), 0); }
    Change Get() const
    {
        sqlite3_stmt *row = statement.get();
        Change change;
        change.seq = static_cast<std::uint64_t>(sqlite3_column_int64(row, 1));
        change.time = Clock::time_point(std::chrono::microseconds(sqlite3_column_int64(row, 2)));
        change.name = Text(row, 3);
        change.value = Text(row, 4);
        change.source = Text(row, 5);
        change.run = Text(row, 6);
        change.dropped = static_cast<std::uint64_t>(sqlite3_column_int64(row, 7));
        change.firstDropped = static_cast<std::uint64_t>(sqlite3_column_int64(row, 8));
        change.lastDropped = static_cast<std::uint64_t>(sqlite3_column_int64(row, 9));
        return change;
    }

    Statement statement;
    int rc = SQLITE_DONE;
};

namespace {

// Keys tried one by one across a damaged part of a file, at most: a queue
// holds at most a million changes, so its keys span about as many.
constexpr std::int64_t PROBE_LIMIT = 1 << 21;

} // namespace

Store::Kept Store::Load()
{
    Kept kept;

    // First, as it bounds the keys of a damaged file's rows.
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE name = 'next_seq'", -1, &raw, nullptr) == SQLITE_OK) {
        Statement seq(raw);
        const int rc = sqlite3_step(seq.get());
        if (rc == SQLITE_ROW)
            kept.nextSeq = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sqlite3_column_int64(seq.get(), 0)));
        else if (rc != SQLITE_DONE)
            kept.error = sqlite3_errmsg(db_);
    } else {
        kept.error = sqlite3_errmsg(db_);
    }

    Scan rows(db_, false);
    if (!rows.statement) {
        kept.error = sqlite3_errmsg(db_);
        return kept;
    }
    rows.Start(INT64_MIN);
    for (; rows.Row(); rows.Next()) {
        kept.entries.push_back(rows.Get());
        lastKey_ = rows.Key();
    }
    if (rows.rc != SQLITE_DONE) {
        kept.error = sqlite3_errmsg(db_);
        Salvage(kept);
    } else if (kept.error.empty()) {
        // A damaged page that the rows above did not touch would fail a
        // later write: better known now, while the file can still be moved
        // aside.
        if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &raw, nullptr) == SQLITE_OK) {
            Statement check(raw);
            if (sqlite3_step(check.get()) != SQLITE_ROW)
                kept.error = sqlite3_errmsg(db_);
            else if (const std::string result = Text(check.get(), 0); result != "ok")
                kept.error = "damaged: " + result;
        } else {
            kept.error = sqlite3_errmsg(db_);
        }
    }

    if (!kept.error.empty()) {
        std::uint64_t expected = 0;
        for (const Change &change : kept.entries) {
            const std::uint64_t first = change.dropped != 0 ? change.firstDropped : change.seq;
            const std::uint64_t last = change.dropped != 0 ? change.lastDropped : change.seq;
            if (expected != 0 && first > expected)
                kept.lost += first - expected;
            expected = std::max(expected, last + 1);
        }
        if (expected != 0 && kept.nextSeq > expected)
            kept.lost += kept.nextSeq - expected;
    }
    return kept;
}

// A damaged page breaks a scan; the pages after it can still be reached
// from the table's root, one key at a time. The rows above the damage are
// read from the top down; the keys between, tried one by one, find the
// next page that can be read.
void Store::Salvage(Kept &kept)
{
    // The highest key read from the bottom up, and the lowest from the top down.
    const bool fromBottom = !kept.entries.empty();
    const std::int64_t low = lastKey_;
    std::vector<Change> top;
    // Every key is below the next seq, where the file still tells it.
    std::int64_t high = kept.nextSeq > 1 ? static_cast<std::int64_t>(std::min<std::uint64_t>(kept.nextSeq, INT64_MAX))
                                         : (fromBottom ? low : 0) + PROBE_LIMIT;
    Scan down(db_, true);
    if (down.statement) {
        down.Start(INT64_MAX);
        for (; down.Row() && (!fromBottom || down.Key() > low); down.Next()) {
            top.push_back(down.Get());
            high = down.Key();
        }
    }
    std::int64_t key = fromBottom ? low + 1 : std::max<std::int64_t>(1, high - PROBE_LIMIT);
    Scan up(db_, false);
    for (std::int64_t probes = 0; up.statement && key < high && probes < PROBE_LIMIT; ++probes, ++key) {
        if (!up.Start(key))
            continue;
        for (; up.Row() && up.Key() < high; up.Next()) {
            kept.entries.push_back(up.Get());
            key = up.Key();
        }
        if (up.rc == SQLITE_DONE || up.Row())
            break;
    }
    kept.entries.insert(kept.entries.end(), std::make_move_iterator(top.rbegin()), std::make_move_iterator(top.rend()));
}

void Store::Write(const Outbox::Journal &journal, std::uint64_t nextSeq, bool replace)
{
    Exec("BEGIN IMMEDIATE");
    try {
        if (replace)
            Exec("DELETE FROM queue");
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "INSERT OR REPLACE INTO queue (key, seq, time_us, name, value, source, run, dropped,"
                               " first_seq, last_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                               -1, &raw, nullptr) != SQLITE_OK)
            Fail();
        const Statement put(raw);
        if (sqlite3_prepare_v2(db_, "DELETE FROM queue WHERE key = ?1", -1, &raw, nullptr) != SQLITE_OK)
            Fail();
        const Statement remove(raw);
        if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta (name, value) VALUES ('next_seq', ?1)", -1, &raw,
                               nullptr) != SQLITE_OK)
            Fail();
        const Statement seq(raw);

        const auto text = [](sqlite3_stmt *statement, int index, const std::string &value) {
            sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        };
        const auto number = [](sqlite3_stmt *statement, int index, std::uint64_t value) {
            sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value));
        };
        for (const auto &[key, entry] : journal) {
            sqlite3_stmt *statement = entry ? put.get() : remove.get();
            sqlite3_reset(statement);
            number(statement, 1, key);
            if (entry) {
                number(statement, 2, entry->seq);
                sqlite3_bind_int64(statement, 3, Micros(entry->time));
                text(statement, 4, entry->name);
                text(statement, 5, entry->value);
                text(statement, 6, entry->source);
                text(statement, 7, entry->run);
                number(statement, 8, entry->dropped);
                number(statement, 9, entry->firstDropped);
                number(statement, 10, entry->lastDropped);
            }
            if (sqlite3_step(statement) != SQLITE_DONE)
                Fail();
        }
        number(seq.get(), 1, nextSeq);
        if (sqlite3_step(seq.get()) != SQLITE_DONE)
            Fail();
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    ++commits_;
}

std::optional<std::int64_t> Store::Read_Value(const std::string &name)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE name = ?1", -1, &raw, nullptr) != SQLITE_OK)
        Fail();
    const Statement get(raw);
    sqlite3_bind_text(get.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(get.get());
    if (rc == SQLITE_ROW)
        return sqlite3_column_int64(get.get(), 0);
    if (rc != SQLITE_DONE)
        Fail();
    return std::nullopt;
}

void Store::Write_Value(const std::string &name, std::int64_t value)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta (name, value) VALUES (?1, ?2)", -1, &raw, nullptr) !=
        SQLITE_OK)
        Fail();
    const Statement put(raw);
    sqlite3_bind_text(put.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(put.get(), 2, value);
    if (sqlite3_step(put.get()) != SQLITE_DONE)
        Fail();
    ++commits_;
}

std::string Store::Move_Aside(const std::string &path, const std::string &why)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32]{};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string aside = path + "." + why + "-" + stamp;
    if (std::rename(path.c_str(), aside.c_str()) != 0)
        throw StoreError(std::string("cannot move it aside: ") + std::strerror(errno), true);
    std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    return aside;
}

} // namespace kestrun::mqtt
