/*
 * Kestrun_IO: control of the board's own I/O from application software.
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
 *   switch  0 = off / low / disable, 1 = on / high / enable. Any other value
 *           reads the register and leaves it unwritten.
 *   code    a time code 0..7 (see each function). Any other value, negative
 *           values included, reads the register and leaves it unwritten.
 *
 * Results:
 *   setting functions  1 when the final register write was made and the
 *                      driver reported success; 0 otherwise (initialisation
 *                      failed, a port access failed, argument out of range).
 *   read functions     0 or 1, the bit read; -1 when the initialisation or
 *                      the port read failed.
 *
 * All functions are thread-safe, and safe to call from several processes at
 * once: each one runs whole under a lock that every program using this
 * library on the machine shares, so no caller ever loses another's change or
 * sees a configuration bank register that another selected. The lock is a
 * kernel file lock on Linux (the file named by $KESTRUN_IO_LOCK, default
 * /run/lock/kestrun-io.lock; a program that dies holding it releases it) and
 * a named mutex on Windows. A function that cannot have the lock within about
 * a second fails as a failed port access does (0, or -1 for reads) and
 * touches no port.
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

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Initialisation and release ---------------------------------------- */

/**
 * Initialise the library: load the port-access driver module and start it.
 * Does nothing more when the library is already initialised.
 * Returns 1 when the library is initialised (already, or by this call),
 * 0 when the driver module cannot be loaded, lacks an entry, or refuses to
 * start (for the hardware driver: the process may not do port I/O), and
 * when the machine-wide lock cannot be had.
 */
KESTRUN_IO_API int Library_Initial(void);

/**
 * Shut the driver down (when it was started) and unload it. Safe to call
 * at any time, also twice or without initialisation. The next call of any
 * function initialises the library again. Releases also when the
 * machine-wide lock cannot be had (shutting the driver down touches no port).
 */
KESTRUN_IO_API void Library_Release(void);

/* ---- LED, ignition and general-purpose I/O (register 0xEE0, 0xEE4) ------ */

/**
 * Select the LED mode: switch 0 = "LED for Wireless",
 * 1 = "LED for 3.5G and Wireless" (bit 1 of 0xEE0).
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int LED_Control_UMTS_LED(int sw);

/**
 * Read the ignition sense input (bit 2 of 0xEE0).
 * Returns 1 for ignition on, 0 for off, -1 on failure.
 */
KESTRUN_IO_API int LED_Control_GetIgnition(void);

/** Set output GPO1 (bit 0 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int GPIO_SetGPO_1(int level);
/** Set output GPO2 (bit 1 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int GPIO_SetGPO_2(int level);
/** Set output GPO3 (bit 2 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int GPIO_SetGPO_3(int level);
/** Set output GPO4 (bit 3 of 0xEE4): 0 low, 1 high. Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int GPIO_SetGPO_4(int level);

/** Read input GPI1 (bit 4 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int GPIO_ReadGPI_1(void);
/** Read input GPI2 (bit 5 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int GPIO_ReadGPI_2(void);
/** Read input GPI3 (bit 6 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int GPIO_ReadGPI_3(void);
/** Read input GPI4 (bit 7 of 0xEE4). Returns 1 high, 0 low, -1 on failure. */
KESTRUN_IO_API int GPIO_ReadGPI_4(void);

/* ---- Hardware watchdog (register 0xEE5) --------------------------------- */

/**
 * Enable (1) or disable (0) the watchdog (bit 3 of 0xEE5). Like every access
 * to the watchdog register, this also restarts the watchdog's count.
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int WDT_Switch(int sw);

/**
 * Set the watchdog time-out: the board resets 2^code seconds after the last
 * access to the watchdog register (code 0..7: 1, 2, 4 ... 128 s; bits 0-2 of
 * 0xEE5). The enable bit is kept. Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int WDT_Time_Setting(int code);

/**
 * Restart the watchdog's count (one read of 0xEE5; nothing is written).
 * Returns 1 when the read succeeded, else 0.
 */
KESTRUN_IO_API int WDT_Clear_Timer(void);

/* ---- Configuration bank (index port 0x72, data port 0x73) --------------- */

/** Switch the 3.5G (WWAN) module power: 0 off, 1 on (bit 0 of bank register 0xE6). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int Module_Wireless_WAN_Switch(int sw);

/** Switch the WLAN module power: 0 off, 1 on (bit 1 of bank register 0xE6). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int Module_Wireless_LAN_Switch(int sw);

/** Disable (0) or enable (1) the power-on delay (bit 7 of bank register 0xE7). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int Power_On_Delay(int sw);

/**
 * Set the power-on delay time (bits 3-5 of bank register 0xE7). Codes 0..7:
 * 10 s, 30 s, 1 min, 5 min, 10 min, 15 min, 30 min, 1 h.
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int Power_On_Delay_Time(int code);

/** Disable (0) or enable (1) the power-off delay (bit 6 of bank register 0xE7). Returns 1 on a successful write, else 0. */
KESTRUN_IO_API int Power_Off_Delay(int sw);

/**
 * Set the power-off delay time (bits 0-2 of bank register 0xE7). Codes 0..7:
 * 20 s, 1 min, 5 min, 10 min, 30 min, 1 h, 6 h, 18 h.
 * Returns 1 on a successful write, else 0.
 */
KESTRUN_IO_API int Power_Off_Delay_Time(int code);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_IO_H */
