// SPDX-License-Identifier: MIT
/* Velmora: driver library for two-channel USB-to-CAN adapters.
 *
 * Up to 16 adapters (device index 0..15), two CAN channels each (channel
 * index 0 or 1). Every export takes the device type first (ignored by all but
 * VCI_InitCAN), the device index second and, for channel operations, the
 * channel index third. Results are 1 for success, 0 for failure, or a count.
 * A failure detected by a gate ORs a STATUS_ bit into the status word of the
 * adapter's channel 0; VCI_ReadErrInfo reads it back.
 *
 * All records are little-endian with the layouts asserted below; the header
 * is valid C11 and C++.
 */
#ifndef VELMORA_H
#define VELMORA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(VELMORA_BUILDING_LIBRARY)
#define VELMORA_API __declspec(dllexport)
#else
#define VELMORA_API __declspec(dllimport)
#endif
#elif defined(VELMORA_BUILDING_LIBRARY)
#define VELMORA_API __attribute__((visibility("default")))
#else
#define VELMORA_API
#endif

#define VELMORA_MAX_DEVICES 16u
#define VELMORA_CHANNELS 2u

/* Status word bits. 0x01..0x80 are the adapter's own error state. */
#define STATUS_ADAPTER_BITS 0x00FFu
#define STATUS_OPEN_FAILED 0x0200u /* opening the link or the first query failed */
#define STATUS_NOT_OPEN 0x0400u    /* a call needed an open adapter */
#define STATUS_RX_OVERFLOW 0x0800u /* a receive ring was full and a frame was dropped */
#define STATUS_BAD_CHANNEL 0x1000u /* channel index out of range */
#define STATUS_LINK_FAILED 0x4000u /* writing a packet to the adapter, or reading its upload, failed */

/* Reference types of VCI_SetReference and VCI_GetReference. */
#define REF_TIMING_WORD 0u     /* data: uint32_t timing word */
#define REF_RANGE_FILTER 1u    /* data: RangeFilter */
#define REF_RANGE_FILTER_ON 2u /* data: not read */
#define REF_BUS_REPORT 11u     /* data: uint16_t bus report, written */

/* Device types for which VCI_InitCAN only answers 1. */
#define VELMORA_DEVICE_TYPE_NO_INIT_A 20u
#define VELMORA_DEVICE_TYPE_NO_INIT_B 21u

/* Send types of CanFrame.send_type. */
#define SEND_TYPE_NORMAL 0u         /* retransmitted until acknowledged */
#define SEND_TYPE_SINGLE 1u         /* one attempt, no retransmission */
#define SEND_TYPE_SELF_RECEPTION 2u /* also received by the sending channel */
#define SEND_TYPE_SINGLE_SELF 3u    /* one attempt, also received by the sender */

/* InitConfig.mode */
#define INIT_MODE_NORMAL 0u
#define INIT_MODE_LISTEN_ONLY 1u /* receives, never sends or acknowledges */
#define INIT_MODE_SELF_TEST 2u   /* frames sent are also received by the sender */

/* One CAN frame, as sent by VCI_Transmit and received by VCI_Receive. */
typedef struct CanFrame {
    uint32_t identifier;    /* 11- or 29-bit identifier */
    uint32_t timestamp;     /* receive: adapter time in microseconds, low 32 bits */
    uint8_t timestamp_flag; /* receive: always 1 */
    uint8_t send_type;      /* transmit: 0..3, only the first frame of a call counts */
    uint8_t remote_flag;    /* nonzero: remote frame */
    uint8_t extended_flag;  /* nonzero: 29-bit identifier */
    uint8_t data_length;    /* 0..8 */
    uint8_t data[8];
    uint8_t reserved[3];
} CanFrame;

/* A channel's error record: the status word and four detail bytes. */
typedef struct ErrorInfo {
    uint32_t status_word;
    uint8_t detail[4]; /* [0] last error detail, [1],[2] bus error bytes, [3] last lost detail */
} ErrorInfo;

/* Adapter identity, filled by VCI_ReadBoardInfo. Bytes 23..30 and 36 onward
 * are left as the caller had them. */
typedef struct BoardInfo {
    uint16_t version[4];     /* 0x0102, 0x0103, 0x0100, 0x0101 */
    uint16_t spare;          /* 0 */
    uint8_t lead_byte;       /* first adapter byte of the serial number */
    char serial_number[20];  /* "QX", nine adapter bytes, a zero byte; 8 bytes untouched */
    char hardware_type[5];   /* five adapter bytes, not zero-terminated */
    uint8_t caller_bytes[4]; /* never written */
} BoardInfo;

/* Channel configuration for VCI_InitCAN. */
typedef struct InitConfig {
    uint32_t acceptance_code; /* compare-word bits required where the mask is 0 */
    uint32_t acceptance_mask; /* 1 bits are not tested */
    uint32_t reserved;
    uint8_t filter_flag; /* acceptance filter applied only when exactly 1 */
    uint8_t timing0;     /* bus timing register pair */
    uint8_t timing1;
    uint8_t mode; /* INIT_MODE_*; other values act as 0 */
} InitConfig;

/* Receive-side identifier range, both bounds inclusive. */
typedef struct RangeFilter {
    uint32_t reserved;
    uint32_t start_id;
    uint32_t end_id;
} RangeFilter;

/* Bus report of REF_BUS_REPORT: load in percent in bits 15..8, bus state in 7..0. */
#define BUS_REPORT_LOAD(report) (((report) >> 8) & 0xFFu)
#define BUS_REPORT_BUS_STATE 0x80u
#define BUS_REPORT_STATUS_02 0x40u
#define BUS_REPORT_STATUS_01 0x20u
#define BUS_REPORT_STATUS_80 0x08u

#if defined(__cplusplus)
#define VELMORA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VELMORA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define VELMORA_OFFSET(type, field) offsetof(type, field)

VELMORA_STATIC_ASSERT(sizeof(CanFrame) == 24, "CanFrame is 24 bytes");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, timestamp) == 4, "CanFrame.timestamp");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, timestamp_flag) == 8, "CanFrame.timestamp_flag");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, send_type) == 9, "CanFrame.send_type");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, remote_flag) == 10, "CanFrame.remote_flag");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, extended_flag) == 11, "CanFrame.extended_flag");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, data_length) == 12, "CanFrame.data_length");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, data) == 13, "CanFrame.data");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(CanFrame, reserved) == 21, "CanFrame.reserved");
VELMORA_STATIC_ASSERT(sizeof(ErrorInfo) == 8, "ErrorInfo is 8 bytes");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(ErrorInfo, detail) == 4, "ErrorInfo.detail");
VELMORA_STATIC_ASSERT(sizeof(BoardInfo) == 40, "BoardInfo is 40 bytes");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(BoardInfo, spare) == 8, "BoardInfo.spare");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(BoardInfo, lead_byte) == 10, "BoardInfo.lead_byte");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(BoardInfo, serial_number) == 11, "BoardInfo.serial_number");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(BoardInfo, hardware_type) == 31, "BoardInfo.hardware_type");
VELMORA_STATIC_ASSERT(sizeof(InitConfig) == 16, "InitConfig is 16 bytes");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(InitConfig, reserved) == 8, "InitConfig.reserved");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(InitConfig, filter_flag) == 12, "InitConfig.filter_flag");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(InitConfig, timing0) == 13, "InitConfig.timing0");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(InitConfig, timing1) == 14, "InitConfig.timing1");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(InitConfig, mode) == 15, "InitConfig.mode");
VELMORA_STATIC_ASSERT(sizeof(RangeFilter) == 12, "RangeFilter is 12 bytes");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(RangeFilter, start_id) == 4, "RangeFilter.start_id");
VELMORA_STATIC_ASSERT(VELMORA_OFFSET(RangeFilter, end_id) == 8, "RangeFilter.end_id");

/* Every export returns 0 for a device index of 16 or more and changes
 * nothing, and 0 for a null record pointer where it would read or write the
 * record. "bit" below names the STATUS_ bit ORed into channel 0's status word;
 * "no bit" leaves the word alone.
 *
 * Calls that may run at the same time, from any threads:
 * - on different adapters: any;
 * - on one adapter: VCI_Receive on channel 0 with VCI_Receive on channel 1;
 *   either with VCI_Transmit, VCI_GetReceiveNum, VCI_ClearBuffer, the
 *   channel settings and the three queries; VCI_CloseDevice or a reopen
 *   (VCI_OpenDevice of an open adapter) with any of these: a waiting
 *   VCI_Receive returns 0, a transmit stops at the link's close (see
 *   VCI_Transmit) and never writes under the next open, transfers in flight
 *   are aborted and waited for, and no frame received before a reopen or
 *   discarded by a clear is handed out;
 * - on one channel: VCI_InitCAN, VCI_StartCAN, VCI_ResetCAN,
 *   VCI_SetReference and VCI_GetReference with each other, but not two
 *   VCI_InitCAN: each setting ends as one of the calls left it, and of two
 *   bus reports at the same moment one ends the sample, the other gives 0;
 * - two VCI_Receive calls on one channel hand out no frame twice, but one
 *   of them may return 0 while frames wait: use one receiver per channel;
 * - VCI_OpenDevice and VCI_CloseDevice of one adapter must not run at the
 *   same time as each other; the library does not order them.
 * The poll cycle runs on the library's own timer thread meanwhile, which
 * blocks every signal: a signal handler never runs there.
 *
 * Unloading the library (dlclose, FreeLibrary, process exit) ends every
 * waiting VCI_Receive with 0, aborts the transfers in flight and waits, at
 * most 2 s, until no other thread is inside an export; an export entered
 * once the unload has begun returns 0 at once (VCI_ReadCANStatus 1). A child
 * forked while the library runs has no timer thread: it polls nothing it
 * does not open itself, and its closes, opens and exit() never wait for the
 * parent's transfers or receives. */

/* Opens an adapter: 1 once it has answered. 0: the driver refuses the link
 * (STATUS_OPEN_FAILED), no thread can be created for the poll timer
 * (STATUS_OPEN_FAILED, at once; the link is released again), the first query
 * cannot be written (STATUS_OPEN_FAILED; the link stays open and polled), or
 * no answer within 11 queries, about 560 ms (no bit; the link stays open and
 * polled, and an answer that comes later lets VCI_Transmit send, not the
 * exports that need an open adapter). Opening an open adapter closes and
 * reopens its link. Frames are kept from the adapter's answer on: what it
 * uploads ahead of the answer was queued under an earlier open. */
VELMORA_API uint32_t VCI_OpenDevice(uint32_t device_type, uint32_t device_index, uint32_t reserved);
/* Closes an adapter; always 1. Releases its link whenever it is open, also
 * after an open that was never answered (then without the shutdown
 * command), so that nothing is written to it afterwards and another program
 * may open it. Returns once transfers in flight have ended. */
VELMORA_API uint32_t VCI_CloseDevice(uint32_t device_type, uint32_t device_index);
/* Stores a channel configuration and initialises the channel (waits 50 ms):
 * 1, also when the command cannot be written (STATUS_LINK_FAILED; the
 * configuration stands). 0: not open (STATUS_NOT_OPEN), channel above 1
 * (STATUS_BAD_CHANNEL). Device type 20 or 21: 1 at once, nothing stored. */
VELMORA_API uint32_t VCI_InitCAN(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                                 const InitConfig* config);
/* Puts a channel on the bus in its configured mode and bit rate (waits
 * 10 ms): 1. 0: not open (STATUS_NOT_OPEN), channel above 1
 * (STATUS_BAD_CHANNEL), a command not written (STATUS_LINK_FAILED). */
VELMORA_API uint32_t VCI_StartCAN(uint32_t device_type, uint32_t device_index, uint32_t channel_index);
/* Resets a channel and clears its error record: 1. 0 as VCI_StartCAN; the
 * record stays when the command was not written. */
VELMORA_API uint32_t VCI_ResetCAN(uint32_t device_type, uint32_t device_index, uint32_t channel_index);
/* Sends count frames: count once every packet is written. 0: channel above
 * 1 (STATUS_BAD_CHANNEL); adapter not answered or no channel present, or a
 * count of 0 (no bit); a packet the driver did not accept (STATUS_LINK_FAILED;
 * packets before it went out). The link the call began on closed or closing
 * (a close or reopen on another thread): the rest of the packets are refused,
 * also when the adapter is opened again meanwhile, and the result is the
 * number of frames handed to the driver before, with STATUS_LINK_FAILED. */
VELMORA_API uint32_t VCI_Transmit(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                                  const CanFrame* frames, uint32_t count);
/* Copies up to capacity received frames and returns how many; waits at most
 * wait_time / 20 ms for the first one (a wait time of -20 or below waits
 * until a frame arrives). 0: not open (STATUS_NOT_OPEN); not answered (no
 * bit); channel other than 0 and 1 (STATUS_BAD_CHANNEL); capacity 0; no frame
 * within the wait; the adapter closed or reopened during the wait; a clear
 * or reopen meanwhile discarded what the call was copying (no bit). */
VELMORA_API uint32_t VCI_Receive(uint32_t device_type, uint32_t device_index, uint32_t channel_index, CanFrame* frames,
                                 uint32_t capacity, int32_t wait_time);
/* Number of frames waiting on a channel (channel 1 for 1, channel 0
 * otherwise), 0..2047; a snapshot the poll cycle may overtake at once. */
VELMORA_API uint32_t VCI_GetReceiveNum(uint32_t device_type, uint32_t device_index, uint32_t channel_index);
/* Discards the waiting frames of both channels; 1, open or not. */
VELMORA_API uint32_t VCI_ClearBuffer(uint32_t device_type, uint32_t device_index, uint32_t channel_index);
/* Copies a channel's error record (channel 0xFFFFFFFF reads channel 0): 1.
 * 0: any other channel above 1, nothing written (no bit). Sets
 * STATUS_NOT_OPEN in that channel's word when the adapter is not open, and
 * clears it when it is. */
VELMORA_API uint32_t VCI_ReadErrInfo(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                                     ErrorInfo* error_info);
/* Always 1; writes nothing. */
VELMORA_API uint32_t VCI_ReadCANStatus(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                                       void* status);
/* Fills a BoardInfo from the adapter's last identity answer; 1. */
VELMORA_API uint32_t VCI_ReadBoardInfo(uint32_t device_type, uint32_t device_index, BoardInfo* board_info);
/* Reads a reference value: REF_BUS_REPORT writes a uint16_t bus report and
 * starts the next sample: 1. 1 with nothing written when channel 1 was never
 * reported present. 0 (no bit): channel above 1, adapter not answered, another
 * reference type, less than a whole second since the last sample, or no bit
 * rate configured. */
VELMORA_API uint32_t VCI_GetReference(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                                      uint32_t reference_type, void* data);
/* Sets a reference value (timing word, identifier range, range filter on):
 * 1; an unknown type stores nothing. 0: not open (STATUS_NOT_OPEN), channel
 * above 1 (STATUS_BAD_CHANNEL). */
VELMORA_API uint32_t VCI_SetReference(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                                      uint32_t reference_type, void* data);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_H */
