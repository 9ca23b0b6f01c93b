/**
 * @file Kestrun_IO.h
 * @brief Kestrun_IO: control of the board's own I/O from application software.
 *
 * Four general-purpose outputs and inputs, the LED mode bit, the ignition
 * sense input, the hardware watchdog, the power of the 3.5G (WWAN) and WLAN
 * modules, and the power-on/off delays. Every function is one read, or one
 * read-modify-write, of one board register, made through the port-access
 * driver module "libWinIo32.so" ("WinIo32.dll" on Windows), which the
 * library loads on its first initialisation.
 *
 * Initialisation is lazy and retried: any hardware function initialises the
 * library first when it is not initialised yet, so calling Library_Initial is
 * optional. Library_Release shuts the driver down and unloads it; the next
 * call initialises again.
 *
 * Arguments:
 * - switch: 0 = off / low / disable, 1 = on / high / enable. Any other value
 *   reads the register and leaves it unwritten.
 * - code: a time code 0..7 (see each function, and the named codes
 *   KESTRUN_IO_WDT_1S, KESTRUN_IO_POWER_ON_10S, KESTRUN_IO_POWER_OFF_20S and
 *   the rest of their families). Any other value, negative values included,
 *   reads the register and leaves it unwritten.
 *
 * Results:
 * - setting functions: 1 when the final register write was made and the
 *   driver reported success; 0 otherwise (initialisation failed, a port
 *   access failed, argument out of range).
 * - read functions: 0 or 1, the bit read; -1 when the initialisation or the
 *   port read failed.
 *
 * Every function also records why it failed, for the calling thread only:
 * Library_Last_Error and Library_Last_Error_Text (since 1.1) tell, as errno
 * and GetLastError do.
 *
 * All functions are thread-safe, and safe to call from several processes at
 * once: each one that touches the board runs whole under the board's lock,
 * which every program using the board shares, so no caller ever loses
 * another's change or sees a configuration bank register that another
 * selected. On Linux the lock is the kernel's record lock on a lock file that
 * only the board's users may open (/run/kestrun-io/lock: root and the group
 * kestrun-io; a simulated board's is its state file): nothing in the file is
 * ever read, so a member of the group who writes it can delay the others but
 * harm none. A lock file only its owner may write holds a robust mutex
 * instead, which costs no system call while free. Either way a program that
 * dies holding the lock gives it back. On Windows it is a named mutex. A function that cannot have the lock
 * within about a second fails as a failed port access does (0, or -1 for
 * reads) and touches no port; Library_Initial and Library_Release do not
 * wait for it. A child made by fork() takes the lock in its own name.
 *
 * Over the board's kernel driver (/dev/kestrun-board, see
 * Library_Access_Path) there is no lock file: the kernel driver makes each
 * change of a register one step under its own lock, against every other
 * user of the board (its GPIO lines, watchdog, rfkill switches and other
 * programs alike).
 */
#ifndef KESTRUN_IO_H
#define KESTRUN_IO_H

#if defined(_WIN32)
#if defined(KESTRUN_IO_BUILDING)
#define KESTRUN_IO_API __declspec(dllexport)
#else
#define KESTRUN_IO_API __declspec(dllimport)
#endif
#else
#define KESTRUN_IO_API __attribute__((visibility("default")))
#endif

/* The functions follow the C calling convention on 32-bit Windows also in a
 * program built with another default (/Gz, -mrtd); their exported names are
 * the same either way. */
#if defined(_WIN32)
#define KESTRUN_IO_CALL __cdecl
#else
#define KESTRUN_IO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version (since 1.1) ------------------------------------------------- */

/** The major version of this header: another major version is another ABI. */
#define KESTRUN_IO_VERSION_MAJOR 1
/** The minor version of this header: it grows when functions are added. */
#define KESTRUN_IO_VERSION_MINOR 1
/** The patch level of this header. */
#define KESTRUN_IO_VERSION_PATCH 0
/**
 * This header's version as one number, MAJOR * 10000 + MINOR * 100 + PATCH
 * (10100 for 1.1.0), for compile-time tests such as
 * `#if KESTRUN_IO_VERSION >= 10100`.
 */
#define KESTRUN_IO_VERSION                                                                                             \
    (KESTRUN_IO_VERSION_MAJOR * 10000 + KESTRUN_IO_VERSION_MINOR * 100 + KESTRUN_IO_VERSION_PATCH)
/** This header's version as text, "MAJOR.MINOR.PATCH", as Library_Version returns it. */
#define KESTRUN_IO_VERSION_STRING "1.1.0"

/* ---- Initialisation and release ---------------------------------------- */

/**
 * Initialise the library: load the port-access driver module and start it.
 * Does nothing more when the library is already initialised.
 * Returns 1 when the library is initialised (already, or by this call),
 * 0 when the driver module cannot be loaded, lacks an entry, or refuses to
 * start (for the hardware driver: the process may not do port I/O), and
 * when the machine-wide lock cannot be had.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL Library_Initial(void);

/**
 * Shut the driver down (when it was started) and unload it. Safe to call
 * at any time, also twice or without initialisation. The next call of any
 * function initialises the library again. Releases also when the
 * machine-wide lock cannot be had (shutting the driver down touches no port).
 */
KESTRUN_IO_API void KESTRUN_IO_CALL Library_Release(void);

/* ---- LED, ignition and general-purpose I/O (register 0xEE0, 0xEE4) ------ */

/**
 * Select the LED mode: switch 0 = "LED for Wireless",
 * 1 = "LED for 3.5G and Wireless" (bit 1 of 0xEE0).
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL LED_Control_UMTS_LED(int sw);

/**
 * Read the ignition sense input (bit 2 of 0xEE0).
 * Returns 1 for ignition on, 0 for off, -1 on failure.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL LED_Control_GetIgnition(void);

/** Set output GPO1 (bit 0 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_SetGPO_1(int level);
/** Set output GPO2 (bit 1 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_SetGPO_2(int level);
/** Set output GPO3 (bit 2 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_SetGPO_3(int level);
/** Set output GPO4 (bit 3 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_SetGPO_4(int level);

/** Read input GPI1 (bit 4 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_ReadGPI_1(void);
/** Read input GPI2 (bit 5 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_ReadGPI_2(void);
/** Read input GPI3 (bit 6 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_ReadGPI_3(void);
/** Read input GPI4 (bit 7 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int KESTRUN_IO_CALL GPIO_ReadGPI_4(void);

/* ---- Hardware watchdog (register 0xEE5) --------------------------------- */

/**
 * Enable (1) or disable (0) the watchdog (bit 3 of 0xEE5). Like every access
 * to the watchdog register, this also restarts the watchdog's count.
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL WDT_Switch(int sw);

/**
 * @name WDT_Time_Setting's codes
 * The watchdog's time-out: the board resets this long after the last access
 * to the watchdog register.
 * @{
 */
#define KESTRUN_IO_WDT_1S 0   /**< 1 second */
#define KESTRUN_IO_WDT_2S 1   /**< 2 seconds */
#define KESTRUN_IO_WDT_4S 2   /**< 4 seconds */
#define KESTRUN_IO_WDT_8S 3   /**< 8 seconds */
#define KESTRUN_IO_WDT_16S 4  /**< 16 seconds */
#define KESTRUN_IO_WDT_32S 5  /**< 32 seconds */
#define KESTRUN_IO_WDT_64S 6  /**< 64 seconds */
#define KESTRUN_IO_WDT_128S 7 /**< 128 seconds */
/** @} */

/**
 * Set the watchdog time-out: the board resets 2^code seconds after the last
 * access to the watchdog register (code 0..7: 1, 2, 4 ... 128 s; bits 0-2 of
 * 0xEE5). The enable bit is kept. Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL WDT_Time_Setting(int code);

/**
 * Restart the watchdog's count (one read of 0xEE5; nothing is written).
 * Returns 1 when the read succeeded, else 0.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL WDT_Clear_Timer(void);

/* ---- Configuration bank (index port 0x72, data port 0x73) --------------- */

/** Switch the 3.5G (WWAN) module power: 0 off, 1 on (bit 0 of bank register 0xE6). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL Module_Wireless_WAN_Switch(int sw);

/** Switch the WLAN module power: 0 off, 1 on (bit 1 of bank register 0xE6). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL Module_Wireless_LAN_Switch(int sw);

/** Disable (0) or enable (1) the power-on delay (bit 7 of bank register 0xE7). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL Power_On_Delay(int sw);

/**
 * @name Power_On_Delay_Time's codes
 * @{
 */
#define KESTRUN_IO_POWER_ON_10S 0   /**< 10 seconds */
#define KESTRUN_IO_POWER_ON_30S 1   /**< 30 seconds */
#define KESTRUN_IO_POWER_ON_1MIN 2  /**< 1 minute */
#define KESTRUN_IO_POWER_ON_5MIN 3  /**< 5 minutes */
#define KESTRUN_IO_POWER_ON_10MIN 4 /**< 10 minutes */
#define KESTRUN_IO_POWER_ON_15MIN 5 /**< 15 minutes */
#define KESTRUN_IO_POWER_ON_30MIN 6 /**< 30 minutes */
#define KESTRUN_IO_POWER_ON_1H 7    /**< 1 hour */
/** @} */

/**
 * Set the power-on delay time (bits 3-5 of bank register 0xE7). Codes 0..7:
 * 10 s, 30 s, 1 min, 5 min, 10 min, 15 min, 30 min, 1 h.
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL Power_On_Delay_Time(int code);

/** Disable (0) or enable (1) the power-off delay (bit 6 of bank register 0xE7). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int KESTRUN_IO_CALL Power_Off_Delay(int sw);

/**
 * @name Power_Off_Delay_Time's codes
 * @{
 */
#define KESTRUN_IO_POWER_OFF_20S 0   /**< 20 seconds */
#define KESTRUN_IO_POWER_OFF_1MIN 1  /**< 1 minute */
#define KESTRUN_IO_POWER_OFF_5MIN 2  /**< 5 minutes */
#define KESTRUN_IO_POWER_OFF_10MIN 3 /**< 10 minutes */
#define KESTRUN_IO_POWER_OFF_30MIN 4 /**< 30 minutes */
#define KESTRUN_IO_POWER_OFF_1H 5    /**< 1 hour */
#define KESTRUN_IO_POWER_OFF_6H 6    /**< 6 hours */
#define KESTRUN_IO_POWER_OFF_18H 7   /**< 18 hours */
/** @} */

/**
 * Set the power-off delay time (bits 0-2 of bank register 0xE7). Codes 0..7:
 * 20 s, 1 min, 5 min, 10 min, 30 min, 1 h, 6 h, 18 h.
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL Power_Off_Delay_Time(int code);

/* ---- Reading the board back (since 1.1) ---------------------------------- */

/**
 * The board's whole state, as Board_Read_State reads it: the raw register
 * bytes and every field decoded. Set `size` to sizeof(Board_State) before
 * the call: later versions add fields at the end only, and fill no more
 * than the caller's size, so a program compiled against this header keeps
 * working with every later library.
 */
/* NOLINTBEGIN(readability-identifier-naming): named as the functions are */
typedef struct Board_State {
    unsigned int size; /**< in: sizeof(Board_State) */

    /* The registers as read. */
    unsigned char ledStatus;  /**< port 0xEE0 */
    unsigned char gpio;       /**< port 0xEE4 */
    unsigned char wireless;   /**< configuration bank register 0xE6 */
    unsigned char powerDelay; /**< configuration bank register 0xE7 */
    unsigned char wdt;        /**< port 0xEE5, only with BOARD_STATE_WATCHDOG; else 0 */

    /* Decoded: 1 high / on / enabled, 0 low / off / disabled. */
    int gpo[4];            /**< outputs GPO1..GPO4 */
    int gpi[4];            /**< inputs GPI1..GPI4 */
    int ignition;          /**< ignition sense */
    int ledMode;           /**< 0 "LED for Wireless", 1 "LED for 3.5G and Wireless" */
    int wwanPower;         /**< 3.5G (WWAN) module power */
    int wlanPower;         /**< WLAN module power */
    int powerOnDelay;      /**< power-on delay enabled */
    int powerOnDelayTime;  /**< its time code 0..7, as Power_On_Delay_Time takes it */
    int powerOffDelay;     /**< power-off delay enabled */
    int powerOffDelayTime; /**< its time code 0..7, as Power_Off_Delay_Time takes it */
    int wdtEnabled;        /**< watchdog enabled; -1 unless BOARD_STATE_WATCHDOG */
    int wdtTime;           /**< its time code 0..7, as WDT_Time_Setting takes it; -1 unless BOARD_STATE_WATCHDOG */
} Board_State;
/* NOLINTEND(readability-identifier-naming) */

/**
 * Board_Read_State's flag to read the watchdog register too. Only on
 * request, and never from a poller: on this board every read of the
 * watchdog register restarts the watchdog's count, so a status display or
 * daemon that read it would keep a hung system alive and the watchdog
 * would never reset it.
 */
#define BOARD_STATE_WATCHDOG 0x1

/**
 * Read the whole board in one go, under the lock, so that no other caller's
 * change lands between its parts (over the board's kernel driver each
 * register is read whole under the kernel driver's lock, but another
 * program's or the kernel's change may land between two of them): port 0xEE0, port 0xEE4, then the
 * configuration bank registers 0xE6 and 0xE7 (index write, data read each),
 * and port 0xEE5 last when `flags` has BOARD_STATE_WATCHDOG. Nothing is
 * written but the bank's index port.
 * Returns 1 when every read succeeded and `state` is filled; 0 otherwise
 * (`state` is then left as it was; see Library_Last_Error), also for a null
 * `state`, a `size` smaller than 1.1's structure (84 bytes, the
 * first to have it: a smaller size is refused by every version), or unknown
 * flags.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL Board_Read_State(Board_State *state, int flags);

/* ---- Why the last call failed (since 1.1) --------------------------------- */

/**
 * @name Library_Last_Error's codes
 * @{
 */
#define KESTRUN_IO_OK 0                /**< the last call succeeded */
#define KESTRUN_IO_NO_DRIVER 1         /**< the port-access driver module was not found or not loaded */
#define KESTRUN_IO_DRIVER_INCOMPLETE 2 /**< the driver module lacks one of its entries */
#define KESTRUN_IO_DRIVER_REFUSED 3    /**< the driver refused to start (for the hardware: no right to port I/O) */
#define KESTRUN_IO_LOCK_TIMEOUT 4      /**< the board's lock was held elsewhere for longer than about a second */
#define KESTRUN_IO_LOCK_UNUSABLE 5     /**< the board's lock file cannot be used */
#define KESTRUN_IO_PORT_FAILED 6       /**< the driver failed a port read or write */
#define KESTRUN_IO_BAD_ARGUMENT 7      /**< a switch, time code, flag or structure the function does not take */
/** @} */

/**
 * The code of the calling thread's last call into this library: KESTRUN_IO_OK
 * when it succeeded, else what made it fail. Every function but these two
 * and Library_Version sets it; a setting function given an argument it does not take reports
 * KESTRUN_IO_BAD_ARGUMENT.
 */
KESTRUN_IO_API int KESTRUN_IO_CALL Library_Last_Error(void);

/**
 * The same in words, for people: for example "the port-access driver
 * /usr/lib/x86_64-linux-gnu/libWinIo32.so refused to start: not permitted to
 * do port I/O: run as root, or grant CAP_SYS_RAWIO". An empty string after
 * a success. The text belongs to the calling thread and stays valid until its
 * next call into this library.
 */
KESTRUN_IO_API const char *KESTRUN_IO_CALL Library_Last_Error_Text(void);

/* ---- The library's own version (since 1.1) ------------------------------- */

/**
 * The version of the library that is loaded, as "MAJOR.MINOR.PATCH" (for
 * example "1.1.0"), which may be later than the header a program was
 * compiled with (KESTRUN_IO_VERSION_STRING). The text is constant and
 * stays valid for as long as the library is loaded. Touches no port, needs
 * no initialisation, and leaves Library_Last_Error as it was.
 */
KESTRUN_IO_API const char *KESTRUN_IO_CALL Library_Version(void);

/* ---- How the library reaches the board (since 1.1) ----------------------- */

/**
 * How the port-access driver reaches the board, in a few words for people:
 * "kernel driver (/dev/kestrun-board)" (any member of the group kestrun-io,
 * no lock file), "port I/O" (root or CAP_SYS_RAWIO only), "simulated board
 * (PATH)"; a driver that does not say is named by its file ("port-access
 * driver /usr/lib/.../libWinIo32.so"). Not for parsing.
 * Initialises the library first when it is not, as Library_Initial does,
 * and touches no port. Returns the words, valid until the calling thread's
 * next call of this function, or NULL when the initialisation failed (see
 * Library_Last_Error).
 */
KESTRUN_IO_API const char *KESTRUN_IO_CALL Library_Access_Path(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_IO_H */
