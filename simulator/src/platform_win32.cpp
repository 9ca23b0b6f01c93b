// The simulator's system layer on Windows: a shared file mapping, a named
// mutex that the lock storage in the state file names, the system clocks.
#include "platform.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrun::sim::platform {

namespace {

using Problem = StateFileError::Problem;

std::string systemMessage(DWORD error)
{
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

StateFileError ioError(const std::string &what, DWORD error = GetLastError())
{
    return StateFileError(Problem::Io, what + ": " + systemMessage(error));
}

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE)
    {
        if (valid())
            CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

// The volume and file index that tell one file from every other.
bool fileId(HANDLE file, BY_HANDLE_FILE_INFORMATION &info) { return GetFileInformationByHandle(file, &info) != 0; }

class FileMapping final : public Mapping {
public:
    FileMapping(HANDLE file, HANDLE section, void *data, std::size_t size)
        : file_(file), section_(section), data_(data), size_(size)
    {
        known_ = fileId(file_.get(), id_);
    }
    bool Still_At(const std::string &path) const override
    {
        Handle named(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!named.valid())
            return GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND;
        BY_HANDLE_FILE_INFORMATION now{};
        if (!known_ || !fileId(named.get(), now))
            return true;
        return now.dwVolumeSerialNumber == id_.dwVolumeSerialNumber && now.nFileIndexHigh == id_.nFileIndexHigh &&
               now.nFileIndexLow == id_.nFileIndexLow;
    }
    ~FileMapping() override
    {
        if (data_ != nullptr)
            UnmapViewOfFile(data_);
    }
    void *Data() override { return data_; }
    std::size_t Size() const override { return size_; }

private:
    Handle file_, section_;
    void *data_;
    std::size_t size_;
    BY_HANDLE_FILE_INFORMATION id_{};
    bool known_ = false;
};

void *mapView(HANDLE file, std::size_t size, Handle &section)
{
    const auto size64 = static_cast<unsigned long long>(size);
    section.reset(CreateFileMappingA(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                                     static_cast<DWORD>(size64 & 0xFFFFFFFFu), nullptr));
    if (!section.valid())
        return nullptr;
    return MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
}

// A complete new state file under a private name beside `path`; its name.
std::string makeFreshFile(const std::string &path, std::size_t size, const std::function<void(void *)> &fill)
{
    static std::atomic<unsigned> counter{0};
    const std::string name =
        path + ".new." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter.fetch_add(1));
    // CREATE_NEW: never an existing file, nor one planted under this name.
    Handle file(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    if (!file.valid())
        throw ioError("cannot create state file " + path);
    Handle section;
    void *data = mapView(file.get(), size, section);
    if (data == nullptr) {
        const DWORD error = GetLastError();
        section.reset();
        file.reset();
        DeleteFileA(name.c_str());
        throw ioError("cannot map state file " + path, error);
    }
    std::memset(data, 0, size);
    fill(data);
    UnmapViewOfFile(data);
    return name;
}

// The opening processes take turns through a lock on a byte far beyond the
// file's end: no data byte is ever locked, so that the lock does not get in
// the way of the mapping.
constexpr DWORD OPEN_LOCK_OFFSET_HIGH = 0x40000000;

// Handles of the named mutexes this process has opened, by name.
std::mutex mutexesLock;
std::map<std::string, HANDLE> &mutexes()
{
    static std::map<std::string, HANDLE> byName;
    return byName;
}

HANDLE mutexFor(void *storage)
{
    char name[LOCK_STORAGE];
    std::memcpy(name, storage, LOCK_STORAGE);
    name[LOCK_STORAGE - 1] = '\0';
    // Whatever the file holds must make a valid mutex name.
    for (char &c : name)
        if (c != '\0' && !std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            c = '_';
    std::lock_guard lock(mutexesLock);
    HANDLE &handle = mutexes()[name];
    if (handle == nullptr) {
        // Local\: the mutex is the session's, like the user's state file.
        handle = CreateMutexA(nullptr, FALSE, (std::string("Local\\") + name).c_str());
        if (handle == nullptr)
            throw std::runtime_error("the board's lock failed: " + systemMessage(GetLastError()));
    }
    return handle;
}

} // namespace

Time Now()
{
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const std::int64_t ticks = counter.QuadPart;
    const std::int64_t monotonic = ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;

    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
    const auto since1601 = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return Time{monotonic, (since1601 - 116'444'736'000'000'000) * 100};
}

std::uint32_t Process_Id() { return GetCurrentProcessId(); }

// A named mutex outlives no process that holds it, and one left by a dead
// holder is handed on as abandoned (see lockAcquire): there is nothing an
// earlier run of the machine could leave behind, so no run needs telling
// apart.
std::string Boot_Id() { return {}; }

std::string Default_State_Folder()
{
    // The user's local application data folder: private to the user.
    const char *local = std::getenv("LOCALAPPDATA");
    if (local == nullptr || *local == '\0')
        throw StateFileError(Problem::Io, "LOCALAPPDATA is not set; set KESTRUN_SIM_STATE or --state to a state "
                                          "file in a folder of your own");
    const std::string folder = std::string(local) + "\\kestrun-sim";
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw ioError("cannot create the state folder " + folder);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        throw StateFileError(Problem::Io, folder + " is not a folder of this user; set KESTRUN_SIM_STATE or --state "
                                                   "to a state file in a folder of your own");
    return folder;
}

std::unique_ptr<Mapping> Map_State_File(const std::string &path, std::size_t size,
                                        const std::function<void(void *)> &fill,
                                        const std::function<void(void *, std::size_t, bool alone)> &check, bool replace)
{
    const auto openExisting = [&] {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    Handle file;
    if (replace) {
        const std::string fresh = makeFreshFile(path, size, fill);
        if (!MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD error = GetLastError();
            DeleteFileA(fresh.c_str());
            throw ioError("cannot replace state file " + path, error);
        }
        file.reset(openExisting());
    } else {
        file.reset(openExisting());
        if (!file.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) {
            const std::string fresh = makeFreshFile(path, size, fill);
            // Without MOVEFILE_REPLACE_EXISTING the complete file takes the
            // name only if no other process made one meanwhile.
            if (!MoveFileExA(fresh.c_str(), path.c_str(), 0)) {
                const DWORD error = GetLastError();
                DeleteFileA(fresh.c_str());
                if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
                    throw ioError("cannot create state file " + path, error);
            }
            file.reset(openExisting());
        }
    }
    if (!file.valid())
        throw ioError("cannot open state file " + path);
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        throw StateFileError(Problem::NotOurs, path + " is not a kestrun-sim state file (not a regular file); point "
                                                      "--state or KESTRUN_SIM_STATE at another file");

    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file.get(), &fileSize))
        throw ioError("cannot open state file " + path);

    OVERLAPPED at{};
    at.OffsetHigh = OPEN_LOCK_OFFSET_HIGH;
    // An opener that never finishes (a suspended process) must not keep
    // everybody out.
    const ULONGLONG openDeadline = GetTickCount64() + static_cast<ULONGLONG>(OPEN_PATIENCE.count());
    while (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING)
            throw ioError("cannot lock state file " + path);
        if (GetTickCount64() >= openDeadline)
            throw StateFileError(Problem::Busy, path +
                                                    " is busy: another process started opening it and does not "
                                                    "finish; 'kestrun-sim reset --state " +
                                                    path + "' starts a fresh board there");
        Sleep(1);
    }

    const std::size_t mapped = std::min(static_cast<std::size_t>(fileSize.QuadPart), size);
    Handle section;
    void *data = nullptr;
    if (mapped > 0) {
        data = mapView(file.get(), mapped, section);
        if (data == nullptr) {
            const DWORD error = GetLastError();
            UnlockFileEx(file.get(), 0, 1, 0, &at);
            throw ioError("cannot map state file " + path, error);
        }
    }
    const HANDLE raw = file.get();
    // Should check throw, the mapping's end closes the file and so unlocks it.
    auto mapping = std::make_unique<FileMapping>(file.release(), section.release(), data, mapped);
    // Who else has the file open is not asked here: the lock is a named
    // mutex, which lives only while a process has it open.
    check(data, static_cast<std::size_t>(fileSize.QuadPart), false);
    UnlockFileEx(raw, 0, 1, 0, &at);
    return mapping;
}

// The lock storage holds the name of a named mutex, unique to the board.
void Lock_Init(void *storage)
{
    GUID id;
    CoCreateGuid(&id);
    char name[LOCK_STORAGE] = {};
    std::snprintf(name, sizeof name, "kestrun-sim-%08lx%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                  id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    std::memcpy(storage, name, LOCK_STORAGE);
}

bool Lock_Acquire(void *storage, const Mapping &, std::chrono::nanoseconds patience, std::string &holder)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
    switch (WaitForSingleObject(mutexFor(storage), static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0: return true;
    case WAIT_ABANDONED:
        // A holder that died with the lock: every step writes its trace
        // entry before admitting it and changes registers byte by byte, so
        // what it left is usable.
        return true;
    case WAIT_TIMEOUT:
        // A named mutex does not tell who holds it.
        holder = "another process";
        return false;
    default: throw std::runtime_error("the board's lock failed: " + systemMessage(GetLastError()));
    }
}

void Lock_Release(void *storage, const Mapping &) { ReleaseMutex(mutexFor(storage)); }

} // namespace kestrun::sim::platform
