// SPDX-License-Identifier: MIT
/* Loads Velmora64.dll by name from this program's directory, beside the
 * tests' stand-in CHUSBDLL64.dll, and drives its one adapter through the
 * fourteen exports with the real multimedia timer: open, identity, channel
 * start, frames looped back from one channel to the other, wait budgets, an
 * endless receive ended by a frame and by a close, a few gates, the close of
 * an adapter that answered only late, reads that misreport their length,
 * and unloading the library while an adapter is still open.
 * Written in C so that the public header is compiled as C. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "velmora.h"

#define ANY_DEVICE_TYPE 4u /* ignored by all but VCI_InitCAN */
#define ADAPTER 0u
#define MISSING_ADAPTER 1u /* the stand-in has adapters at link indices 0 and 2 only */
#define SECOND_ADAPTER 2u
/* VCI_Receive waits wait_time / 20 ms: two seconds, ample for a 1 ms poll. */
#define RECEIVE_WAIT (20 * 2000)
#define FRAME_TIME_DELTA 100u /* microseconds the stand-in adds per frame */
/* A wait time of -20: the budget, read as unsigned, never runs out. */
#define ENDLESS_WAIT (-20)
/* An upper bound that only a wait that does not end can pass: generous for
 * a loaded machine under wine. */
#define LATE_MS 5000

/* clang-format off */
#define EACH_EXPORT(X) \
    X(OpenDevice) X(CloseDevice) X(InitCAN) X(StartCAN) X(ResetCAN) X(Transmit) X(Receive) \
    X(GetReceiveNum) X(ClearBuffer) X(ReadErrInfo) X(ReadCANStatus) X(ReadBoardInfo) \
    X(GetReference) X(SetReference)
/* clang-format on */

typedef struct Exports {
#define DECLARE_EXPORT(name) __typeof__(&VCI_##name) name;
    EACH_EXPORT(DECLARE_EXPORT)
#undef DECLARE_EXPORT
} Exports;

static Exports vci;
static int failures;

/* The stand-in driver's scripting exports. */
typedef struct Standin {
    int32_t (*answerQueries)(uint32_t link, int32_t answers);
    int32_t (*answerNow)(uint32_t link);
    int32_t (*misreportReads)(uint32_t link, int32_t first, int32_t later);
    int32_t (*linkState)(uint32_t link, uint32_t* open, uint32_t* exclusive, uint32_t* writes);
} Standin;
static Standin standin;

static void check(int ok, const char* what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

/* A fault on any thread, the timer's included, ends the process with a
 * failure code: wine would otherwise start its debugger on the faulting
 * thread and let the main thread exit with 0. */
static LONG WINAPI failOnUnhandledException(EXCEPTION_POINTERS* exception) {
    printf("FAIL: unhandled exception 0x%08lx at %p\n", (unsigned long)exception->ExceptionRecord->ExceptionCode,
           exception->ExceptionRecord->ExceptionAddress);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

static int resolveExports(HMODULE library) {
    int resolved = 1;
#define RESOLVE_EXPORT(name)                                                                \
    vci.name = (__typeof__(vci.name))(void (*)(void))GetProcAddress(library, "VCI_" #name); \
    check(vci.name != NULL, "export VCI_" #name " is found");                               \
    resolved = resolved && vci.name != NULL;
    EACH_EXPORT(RESOLVE_EXPORT)
#undef RESOLVE_EXPORT
    return resolved;
}

static int resolveStandin(void) {
    HMODULE driver = GetModuleHandleA("CHUSBDLL64.dll");
    if (driver == NULL) return 0;
    standin.answerQueries =
        (int32_t(*)(uint32_t, int32_t))(void (*)(void))GetProcAddress(driver, "standin_answer_queries");
    standin.answerNow = (int32_t(*)(uint32_t))(void (*)(void))GetProcAddress(driver, "standin_answer_now");
    standin.misreportReads =
        (int32_t(*)(uint32_t, int32_t, int32_t))(void (*)(void))GetProcAddress(driver, "standin_misreport_reads");
    standin.linkState = (int32_t(*)(uint32_t, uint32_t*, uint32_t*, uint32_t*))(void (*)(void))GetProcAddress(
        driver, "standin_link_state");
    return standin.answerQueries && standin.answerNow && standin.misreportReads && standin.linkState;
}

static CanFrame makeFrame(uint32_t identifier, uint8_t extended, uint8_t remote, uint8_t length, uint8_t seed) {
    CanFrame frame;
    memset(&frame, 0, sizeof frame);
    frame.identifier = identifier;
    frame.extended_flag = extended;
    frame.remote_flag = remote;
    frame.data_length = length;
    for (int k = 0; k < 8; ++k) frame.data[k] = (uint8_t)(seed + 0x11 * k);
    return frame;
}

static int sameFrame(const CanFrame* sent, const CanFrame* received) {
    return received->identifier == sent->identifier && received->extended_flag == sent->extended_flag &&
           received->remote_flag == sent->remote_flag && received->data_length == sent->data_length &&
           memcmp(received->data, sent->data, sizeof sent->data) == 0 && received->timestamp_flag == 1;
}

/* Receives up to count frames on a channel, calling again while frames are
 * still due (one upload may be split across poll cycles). */
static uint32_t receiveFrames(uint32_t channel, CanFrame* frames, uint32_t count) {
    uint32_t received = 0;
    for (int call = 0; call < 4 && received < count; ++call)
        received += vci.Receive(ANY_DEVICE_TYPE, ADAPTER, channel, frames + received, count - received, RECEIVE_WAIT);
    return received;
}

static void checkGatesBeforeOpen(void) {
    ErrorInfo info;
    memset(&info, 0xA5, sizeof info);
    check(vci.ReadErrInfo(ANY_DEVICE_TYPE, ADAPTER, 2, &info) == 0, "ReadErrInfo with channel 2 returns 0");
    check(info.status_word == 0xA5A5A5A5u && info.detail[3] == 0xA5, "ReadErrInfo with channel 2 writes nothing");

    check(vci.OpenDevice(ANY_DEVICE_TYPE, MISSING_ADAPTER, 0) == 0, "OpenDevice of an absent adapter returns 0");
    check(vci.ReadErrInfo(ANY_DEVICE_TYPE, MISSING_ADAPTER, 0, &info) == 1,
          "ReadErrInfo after a failed open returns 1");
    check(info.status_word == (STATUS_OPEN_FAILED | STATUS_NOT_OPEN),
          "a failed open shows STATUS_OPEN_FAILED and STATUS_NOT_OPEN");

    {
        InitConfig config = {0};
        CanFrame frame = makeFrame(0x123, 0, 0, 1, 0);
        BoardInfo board;
        uint16_t report = 0;
        uint32_t timing = 0;
        const struct {
            const char* call;
            uint32_t result;
            uint32_t expected;
        } cases[] = {
            {"OpenDevice", vci.OpenDevice(ANY_DEVICE_TYPE, 16, 0), 0},
            {"CloseDevice", vci.CloseDevice(ANY_DEVICE_TYPE, 16), 0},
            {"InitCAN", vci.InitCAN(ANY_DEVICE_TYPE, 16, 0, &config), 0},
            {"StartCAN", vci.StartCAN(ANY_DEVICE_TYPE, 16, 0), 0},
            {"ResetCAN", vci.ResetCAN(ANY_DEVICE_TYPE, 16, 0), 0},
            {"Transmit", vci.Transmit(ANY_DEVICE_TYPE, 16, 0, &frame, 1), 0},
            {"Receive", vci.Receive(ANY_DEVICE_TYPE, 16, 0, &frame, 1, 0), 0},
            {"GetReceiveNum", vci.GetReceiveNum(ANY_DEVICE_TYPE, 16, 0), 0},
            {"ClearBuffer", vci.ClearBuffer(ANY_DEVICE_TYPE, 16, 0), 0},
            {"ReadErrInfo", vci.ReadErrInfo(ANY_DEVICE_TYPE, 16, 0, &info), 0},
            {"ReadBoardInfo", vci.ReadBoardInfo(ANY_DEVICE_TYPE, 16, &board), 0},
            {"GetReference", vci.GetReference(ANY_DEVICE_TYPE, 16, 0, REF_BUS_REPORT, &report), 0},
            {"SetReference", vci.SetReference(ANY_DEVICE_TYPE, 16, 0, REF_TIMING_WORD, &timing), 0},
            {"ReadCANStatus", vci.ReadCANStatus(ANY_DEVICE_TYPE, 16, 0, NULL), 1},
        };
        for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
            if (cases[k].result != cases[k].expected) {
                printf("FAIL: %s with device index 16 returns %u, expected %u\n", cases[k].call,
                       (unsigned)cases[k].result, (unsigned)cases[k].expected);
                ++failures;
            }
        }
    }
}

static void checkIdentity(void) {
    BoardInfo board;
    memset(&board, 0xEE, sizeof board);
    check(vci.ReadBoardInfo(ANY_DEVICE_TYPE, ADAPTER, &board) == 1, "ReadBoardInfo returns 1");
    check(board.version[0] == 0x0102 && board.version[1] == 0x0103 && board.version[2] == 0x0100 &&
              board.version[3] == 0x0101 && board.spare == 0,
          "board info carries the fixed version words");
    check(board.lead_byte == '1', "lead byte is the adapter's first serial byte");
    check(memcmp(board.serial_number, "QX123456789", 12) == 0, "serial number is QX and the adapter's nine bytes");
    check(memcmp(board.hardware_type, "STAND", 5) == 0, "hardware type is the adapter's five bytes");
    check((uint8_t)board.serial_number[12] == 0xEE && (uint8_t)board.serial_number[19] == 0xEE,
          "the serial number's last eight bytes are left alone");
    check(board.caller_bytes[0] == 0xEE && board.caller_bytes[3] == 0xEE,
          "bytes past the hardware type are left alone");
}

static void startChannels(void) {
    InitConfig config;
    memset(&config, 0, sizeof config);
    config.acceptance_mask = 0xFFFFFFFFu;
    config.timing0 = 0x00;
    config.timing1 = 0x1C;
    config.mode = INIT_MODE_NORMAL;
    for (uint32_t channel = 0; channel < VELMORA_CHANNELS; ++channel) {
        check(vci.InitCAN(ANY_DEVICE_TYPE, ADAPTER, channel, &config) == 1, "InitCAN returns 1");
        check(vci.StartCAN(ANY_DEVICE_TYPE, ADAPTER, channel) == 1, "StartCAN returns 1");
    }
}

static void checkLoopback(void) {
    const struct {
        const char* name;
        uint32_t channel;
        CanFrame frame;
    } cases[] = {
        {"standard data frame from channel 0", 0, makeFrame(0x123, 0, 0, 3, 0x01)},
        {"extended data frame from channel 1", 1, makeFrame(0x1ABCDEF, 1, 0, 8, 0x40)},
        {"standard remote frame from channel 0", 0, makeFrame(0x7FF, 0, 1, 0, 0x80)},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const uint32_t other = 1 - cases[k].channel;
        CanFrame received;
        memset(&received, 0, sizeof received);
        if (vci.Transmit(ANY_DEVICE_TYPE, ADAPTER, cases[k].channel, &cases[k].frame, 1) != 1 ||
            receiveFrames(other, &received, 1) != 1 || !sameFrame(&cases[k].frame, &received) ||
            vci.GetReceiveNum(ANY_DEVICE_TYPE, ADAPTER, cases[k].channel) != 0) {
            printf("FAIL: %s comes back once, intact, on the other channel\n", cases[k].name);
            ++failures;
        }
    }
}

/* Five frames in one call travel as packets of four and one; all come back in
 * order, each timestamp the stand-in's delta after the one before. */
static void checkBatchLoopback(void) {
    enum { kFrames = 5 };
    CanFrame sent[kFrames];
    CanFrame received[kFrames];
    for (int k = 0; k < kFrames; ++k) sent[k] = makeFrame(0x200 + (uint32_t)k, 0, 0, 8, (uint8_t)(0x10 * k));
    memset(received, 0, sizeof received);
    check(vci.Transmit(ANY_DEVICE_TYPE, ADAPTER, 0, sent, kFrames) == kFrames, "Transmit of five frames returns 5");
    check(receiveFrames(1, received, kFrames) == kFrames, "five frames come back on channel 1");
    for (int k = 0; k < kFrames; ++k) {
        check(sameFrame(&sent[k], &received[k]), "batch frames come back intact and in order");
        if (k > 0)
            check(received[k].timestamp - received[k - 1].timestamp == FRAME_TIME_DELTA,
                  "timestamps advance by the adapter's time delta");
    }
}

static double millisecondsSince(LARGE_INTEGER start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * (double)(now.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
}

/* A receive on an empty ring waits its budget, wait time / 20 ms, and one
 * 1 ms sleep more; real time, so only the lower bounds are tight. */
static void checkWaitBudgets(void) {
    const struct {
        int32_t waitTime;
        double atLeastMs;
    } cases[] = {{0, 1}, {19, 1}, {-19, 1}, {20 * 100, 100}};
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        CanFrame frame;
        LARGE_INTEGER start;
        double elapsed;
        uint32_t got;
        QueryPerformanceCounter(&start);
        got = vci.Receive(ANY_DEVICE_TYPE, ADAPTER, 0, &frame, 1, cases[k].waitTime);
        elapsed = millisecondsSince(start);
        /* The tick count may step just after the start: a millisecond of slack below. */
        if (got != 0 || elapsed < cases[k].atLeastMs - 1 || elapsed > cases[k].atLeastMs + LATE_MS) {
            printf("FAIL: wait time %d on an empty ring returns %u after %.1f ms, expected 0 after %.0f ms\n",
                   (int)cases[k].waitTime, (unsigned)got, elapsed, cases[k].atLeastMs);
            ++failures;
        }
    }
}

typedef struct EndlessReceive {
    uint32_t channel;
    volatile LONG result;
} EndlessReceive;

static DWORD WINAPI receiveWithoutEnd(LPVOID argument) {
    EndlessReceive* receive = (EndlessReceive*)argument;
    CanFrame frame;
    InterlockedExchange(&receive->result,
                        (LONG)vci.Receive(ANY_DEVICE_TYPE, ADAPTER, receive->channel, &frame, 1, ENDLESS_WAIT));
    return 0;
}

/* Starts an endless receive on its own thread and gives it time to wait. */
static HANDLE startEndlessReceive(EndlessReceive* receive, uint32_t channel) {
    HANDLE thread;
    receive->channel = channel;
    receive->result = -1;
    thread = CreateThread(NULL, 0, receiveWithoutEnd, receive, 0, NULL);
    check(thread != NULL, "a thread for the endless receive starts");
    Sleep(100);
    check(receive->result == -1, "an endless receive on a silent channel is still waiting");
    return thread;
}

/* True when the receive ended within LATE_MS; otherwise the thread is left
 * to the adapter's close. */
static int endedPromptly(HANDLE thread) {
    const int ended = thread != NULL && WaitForSingleObject(thread, LATE_MS) == WAIT_OBJECT_0;
    if (thread != NULL && ended) CloseHandle(thread);
    return ended;
}

/* A frame arriving ends an endless receive; then the same round trip, one
 * frame at a time, gives wine's figure for the receive latency. */
static void checkArrivalEndsEndlessWait(void) {
    enum { kRoundTrips = 200 };
    EndlessReceive receive;
    HANDLE thread = startEndlessReceive(&receive, 1);
    CanFrame frame = makeFrame(0x321, 0, 0, 2, 0x21);
    double latencies[kRoundTrips];
    int measured = 0;
    check(vci.Transmit(ANY_DEVICE_TYPE, ADAPTER, 0, &frame, 1) == 1, "Transmit during an endless receive returns 1");
    check(endedPromptly(thread) && receive.result == 1, "a frame arriving ends an endless receive with it");

    for (int k = 0; k < kRoundTrips; ++k) {
        CanFrame received;
        LARGE_INTEGER start;
        frame.data[0] = (uint8_t)k;
        QueryPerformanceCounter(&start);
        if (vci.Transmit(ANY_DEVICE_TYPE, ADAPTER, 0, &frame, 1) != 1 ||
            vci.Receive(ANY_DEVICE_TYPE, ADAPTER, 1, &received, 1, RECEIVE_WAIT) != 1 || !sameFrame(&frame, &received))
            break;
        latencies[measured++] = millisecondsSince(start);
        Sleep((DWORD)(k % 3)); /* the next frame lands at a new phase of the 1 ms poll */
    }
    check(measured == kRoundTrips, "every frame of the round trips comes back");
    if (measured == kRoundTrips) {
        for (int i = 1; i < measured; ++i)
            for (int j = i; j > 0 && latencies[j - 1] > latencies[j]; --j) {
                const double swap = latencies[j];
                latencies[j] = latencies[j - 1];
                latencies[j - 1] = swap;
            }
        printf(
            "wine's figure, not the target machine's: VCI_Transmit to the return of VCI_Receive through the "
            "stand-in driver, %d frames: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
            measured, latencies[measured / 2], latencies[measured * 99 / 100], latencies[measured - 1]);
    }
}

static void checkClosed(void) {
    CanFrame frame;
    ErrorInfo info;
    EndlessReceive receive;
    HANDLE thread = startEndlessReceive(&receive, 0);
    check(vci.CloseDevice(ANY_DEVICE_TYPE, ADAPTER) == 1, "CloseDevice returns 1");
    check(endedPromptly(thread) && receive.result == 0, "a close ends an endless receive with 0");
    check(vci.Receive(ANY_DEVICE_TYPE, ADAPTER, 0, &frame, 1, 0) == 0, "Receive on a closed adapter returns 0");
    check(vci.ReadErrInfo(ANY_DEVICE_TYPE, ADAPTER, 0xFFFFFFFFu, &info) == 1, "ReadErrInfo with channel -1 returns 1");
    check(info.status_word == STATUS_NOT_OPEN, "channel 0 of a closed adapter reads STATUS_NOT_OPEN only");
}

/* An adapter that does not answer the open, then answers late: its close
 * releases the link (whatever the open flag says) without a shutdown
 * command, a transmit afterwards writes nothing, and the next open opens
 * the link afresh and is answered. */
static void checkUnansweredCloseReleasesTheLink(void) {
    uint32_t open = 0, exclusive = 0, writes = 0, writesBefore = 0;
    CanFrame frame = makeFrame(0x111, 0, 0, 1, 0x11);
    int transmitted = 0;
    standin.answerQueries(ADAPTER, 0);
    check(vci.OpenDevice(ANY_DEVICE_TYPE, ADAPTER, 0) == 0, "OpenDevice of an adapter that never answers returns 0");
    standin.linkState(ADAPTER, &open, &exclusive, &writes);
    check(open == 1 && exclusive == 1, "the unanswered adapter's link is open and exclusive");
    standin.answerNow(ADAPTER);
    for (int tries = 0; tries < 2000 && !transmitted; ++tries) {
        transmitted = vci.Transmit(ANY_DEVICE_TYPE, ADAPTER, 0, &frame, 1) == 1;
        if (!transmitted) Sleep(1);
    }
    check(transmitted, "a late answer makes the adapter alive: a transmit goes out");
    standin.linkState(ADAPTER, &open, &exclusive, &writesBefore);
    check(vci.CloseDevice(ANY_DEVICE_TYPE, ADAPTER) == 1, "CloseDevice of the unanswered adapter returns 1");
    standin.linkState(ADAPTER, &open, &exclusive, &writes);
    check(open == 0 && exclusive == 0, "the close releases the link of an adapter that did not answer the open");
    check(writes == writesBefore, "the close sends no shutdown to an adapter that did not answer the open");
    check(vci.Transmit(ANY_DEVICE_TYPE, ADAPTER, 0, &frame, 1) == 0, "a transmit after the close returns 0");
    standin.linkState(ADAPTER, &open, &exclusive, &writes);
    check(writes == writesBefore, "a transmit after the close writes nothing");
    standin.answerQueries(ADAPTER, 1);
    check(vci.OpenDevice(ANY_DEVICE_TYPE, ADAPTER, 0) == 1, "the next open opens the link afresh and is answered");
}

/* Reads that report fewer records than they wrote, then reads that report
 * more, of the same adapter or of the adapter polled right after it (both
 * share the library's one read buffer): only what each read wrote is
 * received, once. Four frames sent on channel 0 come back on channel 1 in
 * one read that reports two of them. */
static void checkMisreportedReads(void) {
    const struct {
        const char* name;
        uint32_t overReporter;
    } cases[] = {{"the same adapter over-reports next", ADAPTER},
                 {"the adapter polled next over-reports", SECOND_ADAPTER}};
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        CanFrame sent[4];
        CanFrame received[8];
        uint32_t got;
        for (int i = 0; i < 4; ++i) sent[i] = makeFrame(0x400 + (uint32_t)i, 0, 0, 8, (uint8_t)(0x20 * i));
        standin.misreportReads(ADAPTER, -2, cases[k].overReporter == ADAPTER ? 4 : 0);
        standin.misreportReads(SECOND_ADAPTER, 0, cases[k].overReporter == SECOND_ADAPTER ? 4 : 0);
        check(vci.Transmit(ANY_DEVICE_TYPE, ADAPTER, 0, sent, 4) == 4, "Transmit of four frames returns 4");
        Sleep(200); /* many poll cycles, every later read over-reporting */
        memset(received, 0, sizeof received);
        got = vci.Receive(ANY_DEVICE_TYPE, ADAPTER, 1, received, 8, 0);
        if (got != 2 || !sameFrame(&sent[0], &received[0]) || !sameFrame(&sent[1], &received[1])) {
            printf("FAIL: %s: %u frames received, expected the two the read reported\n", cases[k].name, (unsigned)got);
            ++failures;
        }
        if (vci.GetReceiveNum(ANY_DEVICE_TYPE, SECOND_ADAPTER, 0) +
                vci.GetReceiveNum(ANY_DEVICE_TYPE, SECOND_ADAPTER, 1) !=
            0) {
            printf("FAIL: %s: the other adapter received what it never read\n", cases[k].name);
            ++failures;
        }
        standin.misreportReads(ADAPTER, 0, 0);
        standin.misreportReads(SECOND_ADAPTER, 0, 0);
    }
}

int main(void) {
    HMODULE library;
    setvbuf(stdout, NULL, _IONBF, 0);
    SetUnhandledExceptionFilter(failOnUnhandledException);
    library = LoadLibraryA("Velmora64.dll");
    if (library == NULL) {
        printf("FAIL: LoadLibrary(Velmora64.dll) failed with error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    if (!resolveExports(library)) return 1;
    if (!resolveStandin()) {
        printf("FAIL: the stand-in driver's scripting exports are not found\n");
        return 1;
    }

    checkGatesBeforeOpen();
    check(vci.OpenDevice(ANY_DEVICE_TYPE, ADAPTER, 0) == 1, "OpenDevice of the stand-in adapter returns 1");
    checkIdentity();
    startChannels();
    checkLoopback();
    checkBatchLoopback();
    checkWaitBudgets();
    checkArrivalEndsEndlessWait();
    checkClosed();
    checkUnansweredCloseReleasesTheLink();
    startChannels();
    check(vci.OpenDevice(ANY_DEVICE_TYPE, SECOND_ADAPTER, 0) == 1,
          "OpenDevice of the second stand-in adapter returns 1");
    checkMisreportedReads();
    check(vci.CloseDevice(ANY_DEVICE_TYPE, SECOND_ADAPTER) == 1, "CloseDevice of the second adapter returns 1");

    /* Unloading while an adapter is open and the timer runs must leave no
     * timer calling into the unloaded library. */
    check(vci.OpenDevice(ANY_DEVICE_TYPE, ADAPTER, 0) == 1, "OpenDevice again returns 1");
    check(FreeLibrary(library) != 0, "FreeLibrary succeeds");
    Sleep(50);

    printf("%s: %d failure(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}
