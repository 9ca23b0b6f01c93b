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

// The folder is the daemon's own: another user who could write in it could
// put any file in the queue's place.
void Check_Folder(const std::string &path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        throw StoreError("its folder " + folder + ": " + std::strerror(errno), false);
    if (!S_ISDIR(info.st_mode))
        throw StoreError("its folder " + folder + " is not a folder", false);
    if ((info.st_mode & S_IWOTH) != 0 || (info.st_uid != geteuid() && info.st_uid != 0))
        throw StoreError("its folder " + folder + " is writable by other users", false);
}

// Made by us with mode 0600 before SQLite opens it (SQLite's own would
// follow the umask); its log file takes the same mode from it.
void Make_File(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StoreError(std::strerror(errno), false);
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular && (info.st_mode & 077) != 0)
        fchmod(fd, 0600);
    close(fd);
    if (!regular)
        throw StoreError("not a regular file", false);
}

} // namespace

Store::Store(std::string path) : path_(std::move(path))
{
    Check_Folder(path_);
    Make_File(path_);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError(why, false);
    }
    try {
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
        sqlite3_close(db_);
        throw;
    }
}

Store::~Store() { sqlite3_close(db_); }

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

Store::Kept Store::Load()
{
    Kept kept;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT seq, time_us, name, value, source, run, dropped, first_seq, last_seq"
                           " FROM queue ORDER BY key",
                           -1, &raw, nullptr) != SQLITE_OK) {
        kept.error = sqlite3_errmsg(db_);
        return kept;
    }
    Statement rows(raw);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        Change change;
        change.seq = static_cast<std::uint64_t>(sqlite3_column_int64(rows.get(), 0));
        change.time = Clock::time_point(std::chrono::microseconds(sqlite3_column_int64(rows.get(), 1)));
        change.name = Text(rows.get(), 2);
        change.value = Text(rows.get(), 3);
        change.source = Text(rows.get(), 4);
        change.run = Text(rows.get(), 5);
        change.dropped = static_cast<std::uint64_t>(sqlite3_column_int64(rows.get(), 6));
        change.firstDropped = static_cast<std::uint64_t>(sqlite3_column_int64(rows.get(), 7));
        change.lastDropped = static_cast<std::uint64_t>(sqlite3_column_int64(rows.get(), 8));
        kept.entries.push_back(std::move(change));
    }
    if (rc != SQLITE_DONE) {
        kept.error = sqlite3_errmsg(db_);
        return kept;
    }
    rows.reset();
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE name = 'next_seq'", -1, &raw, nullptr) != SQLITE_OK) {
        kept.error = sqlite3_errmsg(db_);
        return kept;
    }
    Statement seq(raw);
    if (sqlite3_step(seq.get()) == SQLITE_ROW)
        kept.nextSeq = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sqlite3_column_int64(seq.get(), 0)));
    seq.reset();

    // A damaged page that the rows above did not touch would fail a later
    // write: better known now, while the file can still be moved aside.
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &raw, nullptr) == SQLITE_OK) {
        Statement check(raw);
        if (sqlite3_step(check.get()) != SQLITE_ROW)
            kept.error = sqlite3_errmsg(db_);
        else if (const std::string result = Text(check.get(), 0); result != "ok")
            kept.error = "damaged: " + result;
    } else {
        kept.error = sqlite3_errmsg(db_);
    }
    return kept;
}

void Store::Write(const Outbox::Journal &journal, std::uint64_t nextSeq)
{
    Exec("BEGIN IMMEDIATE");
    try {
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

std::string Store::Move_Aside(const std::string &path)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32]{};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string aside = path + ".corrupt-" + stamp;
    if (std::rename(path.c_str(), aside.c_str()) != 0)
        throw StoreError(std::string("cannot move it aside: ") + std::strerror(errno), true);
    std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    return aside;
}

} // namespace kestrun::mqtt
