// The state file: one board, as every process that shares it maps it.
// Version 2 (the lock became a robust mutex). Any change to this layout, or
// to what a field means, needs a new VERSION.
#pragma once

#include "kestrun_sim/simulated_board.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kestrun::sim::layout {

inline constexpr char MAGIC[8] = {'K', 'S', 'T', 'R', 'N', 'S', 'I', 'M'};
inline constexpr std::uint32_t VERSION = 2;
inline constexpr std::size_t TRACE_CAPACITY = 4096;
inline constexpr std::size_t BOOT_ID_SIZE = 48;

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerSize; // sizeof(Header)
    std::uint64_t fileSize;   // sizeof(SharedBoard)
    std::uint32_t abi;        // ABI: builds for another one lay the board and the lock out differently
    std::uint32_t reserved;
    char bootId[BOOT_ID_SIZE]; // the machine run whose processes use the lock below
};

// Pointer size and 64-bit alignment: a 32-bit and a 64-bit build may agree on
// the file's size but not on where its fields, or the lock's, lie.
inline constexpr std::uint32_t ABI = (sizeof(void *) << 8) | alignof(std::int64_t);

struct SharedBoard {
    Header header;
    alignas(64) unsigned char lock[platform::LOCK_STORAGE];

    // The registers as a read returns them; the input bits (the ignition in
    // PORT_LED_STATUS, GPI1-4 in PORT_GPIO) hold the level driven from outside.
    std::uint8_t ledStatus;
    std::uint8_t gpio;
    std::uint8_t wdt;
    std::uint8_t cfgIndex;
    std::uint8_t bank[256];

    // The watchdog count restarted at this monotonic time.
    std::int64_t wdtKickNs;
    std::uint64_t resets;
    std::int64_t lastResetNs; // Unix time; 0: never

    std::uint8_t failInit;
    std::uint8_t failRead;  // 0 none, 1 every port, 2 failReadPort only
    std::uint8_t failWrite; // likewise
    std::uint8_t reserved0;
    std::uint16_t failReadPort;
    std::uint16_t failWritePort;

    // Entries firstSeq .. nextSeq-1 are the trace, as far as the ring still
    // holds them; entry s sits in ring[(s - 1) % TRACE_CAPACITY].
    std::uint64_t nextSeq;
    std::uint64_t firstSeq;
    TraceEntry ring[TRACE_CAPACITY];
};

static_assert(std::is_trivially_copyable_v<TraceEntry>);
static_assert(std::is_standard_layout_v<SharedBoard>);

} // namespace kestrun::sim::layout
