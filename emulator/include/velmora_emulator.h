// SPDX-License-Identifier: MIT
/* Control interface of the adapter emulator.
 *
 * The emulator is a stand-in for the adapters' USB driver library: it
 * defines the ten CH375* functions (see include/ch375_driver_abi.h) and plays
 * up to 16 two-channel adapters on simulated CAN buses. This header adds the
 * vemu_ functions through which tests and tools configure it, drive its
 * clock, switch faults on and inspect what the host did.
 *
 * Plain C types only, so that C, C++ and Python ctypes can use it. Every
 * record has the layout asserted below; multi-byte fields are in the host's
 * byte order. Unless a function says otherwise it returns 1 on success and 0
 * for an adapter index above 15, a channel above 1 or another bad argument.
 * All functions are thread-safe.
 *
 * Times are microseconds. The emulator keeps one clock, either the steady
 * wall clock since the last reset or a virtual clock that only
 * vemu_advance_time_us (and a write waiting for transmit-queue room) moves.
 * Each adapter's own time is that clock plus a per-adapter offset.
 *
 * A process has a world of its own, or uses one shared with other processes
 * (shared=NAME in the configuration text); the calls work alike on both.
 */
#ifndef VELMORA_EMULATOR_H
#define VELMORA_EMULATOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(VELMORA_BUILDING_DRIVER)
#define VEMU_API __declspec(dllexport)
#else
#define VEMU_API __declspec(dllimport)
#endif
#elif defined(VELMORA_BUILDING_DRIVER)
#define VEMU_API __attribute__((visibility("default")))
#else
#define VEMU_API
#endif

#define VEMU_MAX_ADAPTERS 16u
#define VEMU_CHANNELS 2u
#define VEMU_IDENTITY_SIZE 16u
#define VEMU_TX_QUEUE_FRAMES 32u        /* frames a channel holds before writes wait */
#define VEMU_UPLOAD_QUEUE_RECORDS 4096u /* records an adapter holds before it drops */
#define VEMU_LOG_ENTRIES 8192u          /* newest log entries kept per adapter */
#define VEMU_BUS_NAME_MAX 31u           /* characters of a bus name */
#define VEMU_LOG_PACKET_BYTES 64u       /* bytes of a written packet kept in the log */

/* A fault count meaning "until switched off with 0". */
#define VEMU_ALWAYS 0xFFFFFFFFu

/* vemu_set_first_answered_query: the adapter never answers a query. */
#define VEMU_NEVER_ANSWER 0u

/* VemuLogEntry.call */
#define VEMU_CALL_OPEN 1u
#define VEMU_CALL_CLOSE 2u
#define VEMU_CALL_SET_EXCLUSIVE 3u
#define VEMU_CALL_SET_BUF_UPLOAD 4u
#define VEMU_CALL_SET_BUF_DOWNLOAD 5u
#define VEMU_CALL_WRITE 6u
#define VEMU_CALL_READ 7u
#define VEMU_CALL_ABORT_WRITE 8u
#define VEMU_CALL_ABORT_READ 9u
#define VEMU_CALL_ABORT_INTER 10u

/* VemuLogEntry.packet: how a written packet was understood. */
#define VEMU_PACKET_NONE 0u            /* not a write, or the write failed */
#define VEMU_PACKET_COMMAND 1u         /* a command that was carried out */
#define VEMU_PACKET_DATA 2u            /* frames, queued or dropped (see counters) */
#define VEMU_PACKET_MALFORMED 3u       /* wrong length or layout; ignored */
#define VEMU_PACKET_UNKNOWN_COMMAND 4u /* unknown code or parameters; ignored */

typedef struct VemuAdapterState {
    uint32_t attached;             /* the index has an adapter */
    uint32_t plugged;              /* 0 while unplugged */
    uint32_t open;                 /* the link is open (CH375OpenDevice, no close since) */
    uint32_t exclusive;            /* last CH375SetExclusive flag */
    uint32_t buffered_upload;      /* last CH375SetBufUpload flag */
    uint32_t buffered_download;    /* last CH375SetBufDownload flag */
    uint32_t queries;              /* CMD_QUERY_INFO seen since the link was opened */
    uint32_t answers;              /* identity answers uploaded since the link was opened */
    uint32_t first_answered_query; /* 1: every query answered; N: from the Nth; 0: never */
    uint32_t presence;             /* presence byte of the answer */
    uint8_t identity[VEMU_IDENTITY_SIZE];
    uint32_t upload_pending; /* records waiting to be read */
    uint32_t blocked_writes; /* writes now waiting for transmit-queue room */
    uint64_t writes;         /* CH375WriteData calls that succeeded */
    uint64_t reads;          /* CH375ReadData calls that succeeded */
    uint64_t malformed_packets;
    uint64_t unknown_commands;
    uint64_t upload_dropped;     /* records lost to a full upload queue */
    uint64_t time_syncs;         /* time-sync records handed out */
    uint64_t log_lost;           /* oldest log entries overwritten */
    uint32_t hung_reads;         /* reads now hanging until aborted (vemu_hang_reads) */
    uint32_t hung_writes;        /* writes now hanging until aborted (vemu_hang_writes) */
    uint64_t overreported_reads; /* reads that reported more bytes than they wrote */
} VemuAdapterState;

typedef struct VemuChannelState {
    uint32_t on_bus;        /* has a mode and a bit rate, not bus-off */
    uint32_t bitrate;       /* bit/s, rounded; 0 before a CMD_SET_BITRATE */
    uint32_t bit_time_ns;   /* exact bit time; 0 before a CMD_SET_BITRATE */
    uint32_t bitrate_param; /* param0 of the last accepted CMD_SET_BITRATE */
    uint32_t timing0;       /* the 16 MHz timing pair the channel runs at */
    uint32_t timing1;
    uint32_t has_mode;    /* a CMD_SET_MODE was accepted since the last reset */
    uint32_t mode_param0; /* 0 normal, 2 listen-only, 4 self-reception */
    uint32_t mode_param1; /* 0x21 or 0x30, plus 0x02 for single shot */
    uint32_t listen_only;
    uint32_t self_reception;
    uint32_t single_shot;
    uint32_t initialised; /* CMD_INIT_CHANNEL seen since the last reset */
    uint32_t bus_off;
    uint32_t receive_errors;  /* receive error counter */
    uint32_t transmit_errors; /* transmit error counter */
    uint32_t tx_queue_depth;  /* frames waiting to go on the bus */
} VemuChannelState;

typedef struct VemuChannelCounters {
    uint64_t frames_sent;      /* sent on the bus and acknowledged */
    uint64_t frames_received;  /* put into the upload stream (self-reception included) */
    uint64_t tx_dropped;       /* written but never acknowledged: channel off the bus,
                                  listen-only, no acknowledgement, lost arbitration in
                                  single shot, or cleared by a reset */
    uint64_t rx_dropped;       /* received but lost to a full upload queue */
    uint64_t bus_errors;       /* bit-rate mismatches and missing acknowledgements */
    uint64_t arbitration_lost; /* arbitration rounds this channel lost */
} VemuChannelCounters;

typedef struct VemuLogEntry {
    uint64_t time_us;                     /* the adapter's time of the call */
    uint32_t call;                        /* VEMU_CALL_* */
    uint32_t argument;                    /* flag of the Set calls; length asked for by reads and writes */
    int32_t result;                       /* the call's result; open: 1 for a handle, 0 for failure */
    uint32_t length;                      /* write: bytes written; read: length reported to the caller */
    uint32_t repeat;                      /* successful empty reads merged into this entry (1 or more) */
    uint32_t packet;                      /* VEMU_PACKET_* */
    uint8_t bytes[VEMU_LOG_PACKET_BYTES]; /* start of the written packet */
} VemuLogEntry;

#if defined(__cplusplus)
#define VEMU_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VEMU_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
VEMU_STATIC_ASSERT(offsetof(VemuAdapterState, identity) == 40, "VemuAdapterState.identity");
VEMU_STATIC_ASSERT(offsetof(VemuAdapterState, upload_pending) == 56, "VemuAdapterState.upload_pending");
VEMU_STATIC_ASSERT(offsetof(VemuAdapterState, writes) == 64, "VemuAdapterState.writes");
VEMU_STATIC_ASSERT(offsetof(VemuAdapterState, log_lost) == 112, "VemuAdapterState.log_lost");
VEMU_STATIC_ASSERT(offsetof(VemuAdapterState, hung_reads) == 120, "VemuAdapterState.hung_reads");
VEMU_STATIC_ASSERT(offsetof(VemuAdapterState, overreported_reads) == 128, "VemuAdapterState.overreported_reads");
VEMU_STATIC_ASSERT(sizeof(VemuAdapterState) == 136, "VemuAdapterState is 136 bytes");
VEMU_STATIC_ASSERT(offsetof(VemuChannelState, tx_queue_depth) == 64, "VemuChannelState.tx_queue_depth");
VEMU_STATIC_ASSERT(sizeof(VemuChannelState) == 68, "VemuChannelState is 68 bytes");
VEMU_STATIC_ASSERT(offsetof(VemuChannelCounters, arbitration_lost) == 40, "VemuChannelCounters.arbitration_lost");
VEMU_STATIC_ASSERT(sizeof(VemuChannelCounters) == 48, "VemuChannelCounters is 48 bytes");
VEMU_STATIC_ASSERT(offsetof(VemuLogEntry, call) == 8, "VemuLogEntry.call");
VEMU_STATIC_ASSERT(offsetof(VemuLogEntry, packet) == 28, "VemuLogEntry.packet");
VEMU_STATIC_ASSERT(offsetof(VemuLogEntry, bytes) == 32, "VemuLogEntry.bytes");
VEMU_STATIC_ASSERT(sizeof(VemuLogEntry) == 96, "VemuLogEntry is 96 bytes");

/* ---- Configuration (text syntax: emulator/README.md) ---- */

/* Back to the state at load: everything detached, buses, generators, faults,
 * logs and counters gone, real clock restarted at 0; then the default
 * configuration (adapter 0 with its identity) and the given text on top.
 * NULL or "" gives the default alone. 0 when part of the text was ignored.
 * With a shared=NAME item the process uses the world shared under NAME: it
 * builds the world from the text when no live process has it, and otherwise
 * joins it as it is, applying none of the other items (and saying so on
 * stderr). Without one the process leaves any shared world for its own. */
VEMU_API int32_t vemu_reset(const char* config);
/* Applies configuration text to the current state; 0 when part was ignored.
 * A shared=NAME item naming another world moves the process there first: a
 * new world starts from the process's current state, an existing one is
 * joined as it is, the other items not applied. */
VEMU_API int32_t vemu_configure(const char* config);

/* For programs whose processes should meet without any setup (the velmora
 * tool): when VELMORA_EMULATOR was not set at load, moves the process into
 * the user's default shared world, "velmora-UID" (on Windows "velmora" in
 * the session's namespace), two adapters whose four channels share the bus
 * "velmora". Returns 1 when the process is now in that world, 0 when
 * VELMORA_EMULATOR chose the world (or the world cannot be had). */
VEMU_API int32_t vemu_join_default_world(void);
/* 1 when the shared world asked for last (at load, by vemu_reset,
 * vemu_configure or vemu_join_default_world) could not be entered, so that
 * the process uses a world of its own instead; message, unless NULL, gets
 * the line said on stderr then, "cannot join shared world "NAME": CAUSE",
 * cut to capacity - 1 characters. 0 when the world in use is the one asked
 * for. */
VEMU_API int32_t vemu_world_error(char* message, uint32_t capacity);

/* Attaches an adapter, or replaces the identity and presence of an attached
 * one. identity: 16 bytes (0..4 hardware type, 6 timestamp mode '6', '5' or
 * other, 7..15 serial), or NULL for the index's default identity. presence:
 * bit 0 channel 0, bit 1 channel 1; 0x00 and 0xFF are answers the host
 * rejects. A new adapter's channels share a bus of their own, "a<index>". */
VEMU_API int32_t vemu_attach(uint32_t adapter, const uint8_t* identity, uint8_t presence);
/* Removes an adapter: open fails, its link and channels go away. */
VEMU_API int32_t vemu_detach(uint32_t adapter);
/* Misbehaviour: answer CMD_QUERY_INFO only from the Nth query after the link
 * was opened (1: always, VEMU_NEVER_ANSWER: never). */
VEMU_API int32_t vemu_set_first_answered_query(uint32_t adapter, uint32_t query);
/* Moves a channel onto the named bus, creating it (1..31 characters). */
VEMU_API int32_t vemu_wire(uint32_t adapter, uint32_t channel, const char* bus);

/* ---- Traffic generator: a peer node on a bus ---- */

/* Starts sending now. Identifiers cycle through identifier ..
 * identifier + identifier_span - 1 (span 0 counts as 1); data_length 0..8;
 * the first min(4, data_length) data bytes carry the frame's sequence number
 * (0, 1, 2, ... little-endian), the rest come from pattern (8 bytes, or NULL
 * for zeros). frames_per_second 0 sends back to back at line rate; count 0
 * sends without end. The node runs at bitrate bit/s, acknowledges frames at
 * that rate and has its own frames acknowledged by the network it stands for.
 * Returns the generator's id (1 or more), 0 for a bad argument or when 64
 * generators are running already. A removed generator's count stays readable
 * until its slot serves a new one. */
VEMU_API uint32_t vemu_add_generator(const char* bus, uint32_t identifier, uint32_t extended, uint32_t identifier_span,
                                     uint32_t data_length, const uint8_t* pattern, uint32_t frames_per_second,
                                     uint32_t count, uint32_t bitrate);
VEMU_API int32_t vemu_remove_generator(uint32_t generator);
/* Frames the generator has put on the bus; 0 for an unknown id. */
VEMU_API uint64_t vemu_generator_sent(uint32_t generator);

/* ---- Time ---- */

/* 1: switch to the virtual clock, which starts where the clock stands;
 * 0: back to the wall clock, continuing from the virtual time. A shared
 * world runs on the wall clock only: 1 there returns 0. */
VEMU_API int32_t vemu_set_virtual_time(int32_t enabled);
/* Moves the virtual clock forward and runs the buses up to it; 0 when the
 * clock is not virtual. */
VEMU_API int32_t vemu_advance_time_us(uint64_t microseconds);
VEMU_API uint64_t vemu_now_us(void);
/* The adapter's true time, which its upload timestamps encode; 0 for a bad
 * index. */
VEMU_API uint64_t vemu_adapter_time_us(uint32_t adapter);
/* Sets the adapter's clock so that it reads time_us now. */
VEMU_API int32_t vemu_set_adapter_time_us(uint32_t adapter, uint64_t time_us);

/* ---- Faults ---- */

/* The next count writes (reads) fail, VEMU_ALWAYS: all until set to 0. */
VEMU_API int32_t vemu_fail_writes(uint32_t adapter, uint32_t count);
VEMU_API int32_t vemu_fail_reads(uint32_t adapter, uint32_t count);
/* The next count writes (reads) that would otherwise succeed hang: they
 * block until CH375AbortWrite (CH375AbortRead) or CH375CloseDevice on that
 * link, an unplug, a detach or vemu_reset, then fail with 0 and leave no
 * effect, as a driver without a time-out does when the device stalls.
 * VEMU_ALWAYS: all until set to 0. hung_writes and hung_reads in
 * VemuAdapterState count the calls hanging now. */
VEMU_API int32_t vemu_hang_writes(uint32_t adapter, uint32_t count);
VEMU_API int32_t vemu_hang_reads(uint32_t adapter, uint32_t count);
/* The next count reads that would otherwise succeed report the whole length
 * asked for while writing only the records they hand out: the rest of the
 * caller's buffer is left as it was. VEMU_ALWAYS: all until set to 0. */
VEMU_API int32_t vemu_overreport_reads(uint32_t adapter, uint32_t count);
/* Unplug: open, reads and writes fail, the channels leave the bus, pending
 * uploads are lost. Replug: back as freshly powered, link closed. */
VEMU_API int32_t vemu_unplug(uint32_t adapter);
VEMU_API int32_t vemu_replug(uint32_t adapter);
/* Appends whole 16-byte records to the upload stream exactly as given
 * (invalid ones included); length must be a multiple of 16. */
VEMU_API int32_t vemu_inject_upload(uint32_t adapter, const uint8_t* bytes, uint32_t length);
/* Uploads a response record now, tagged for channel 0 or 1, with the given
 * code word (for instance 0x40000101, 0x40001009, 0x4000100A) and 8 data
 * bytes, timed like any record. */
VEMU_API int32_t vemu_send_response(uint32_t adapter, uint32_t channel, uint32_t code, const uint8_t* data);
/* Takes a channel bus-off: off the bus, queue dropped, a bus error report
 * uploaded; CMD_RESET_CHANNEL or CMD_INIT_CHANNEL recovers it. */
VEMU_API int32_t vemu_bus_off(uint32_t adapter, uint32_t channel);

/* vemu_stop_at points. */
#define VEMU_STOP_LOCKED 1u      /* a call has just got the world */
#define VEMU_STOP_JOINING_BUS 2u /* a channel moving onto a bus is on its record, not yet on its list */
/* For tests of what other processes of a shared world live through: the
 * next time this process passes point, holding the world's lock, it stops
 * itself with SIGSTOP as Ctrl-Z would, to be continued or killed there.
 * 0 switches it off. Returns 0 for an unknown point and where a process
 * cannot stop itself so (Windows). */
VEMU_API int32_t vemu_stop_at(uint32_t point);

/* ---- Inspection ---- */

VEMU_API int32_t vemu_adapter_state(uint32_t adapter, VemuAdapterState* state);
VEMU_API int32_t vemu_channel_state(uint32_t adapter, uint32_t channel, VemuChannelState* state);
VEMU_API int32_t vemu_channel_counters(uint32_t adapter, uint32_t channel, VemuChannelCounters* counters);
/* Copies the channel's bus name, zero-terminated, into name (capacity bytes). */
VEMU_API int32_t vemu_channel_bus(uint32_t adapter, uint32_t channel, char* name, uint32_t capacity);
/* The adapter's log: every CH375 call on its index, oldest first. */
VEMU_API uint32_t vemu_log_count(uint32_t adapter);
/* Copies up to capacity entries from index first on; returns how many. */
VEMU_API uint32_t vemu_log_read(uint32_t adapter, uint32_t first, VemuLogEntry* entries, uint32_t capacity);
VEMU_API int32_t vemu_log_clear(uint32_t adapter);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_EMULATOR_H */
