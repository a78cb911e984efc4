// SPDX-License-Identifier: MIT
/* A first application on the Velmora library: opens adapter 0, starts both
 * of its channels at 500 kbit/s, sends one frame on channel 0 and receives
 * it on channel 1 (both channels on one bus, as the emulator wires them or
 * as two channels cabled together are), prints it and closes the adapter.
 * Builds the same on Linux and Windows; see README.md. */
#include <stdio.h>
#include <string.h>

#include "velmora.h"

#define DEVICE_TYPE 4u /* any value but 20 and 21 */
#define ADAPTER 0u
/* VCI_Receive's wait time counts in 1/20 ms: 20000 waits up to one second. */
#define WAIT_ONE_SECOND 20000

static int fail(const char* what) {
    ErrorInfo info;
    memset(&info, 0, sizeof info);
    VCI_ReadErrInfo(DEVICE_TYPE, ADAPTER, 0, &info);
    fprintf(stderr, "%s failed (status word 0x%04X)\n", what, (unsigned)info.status_word);
    VCI_CloseDevice(DEVICE_TYPE, ADAPTER);
    return 1;
}

int main(void) {
    InitConfig config;
    CanFrame sent;
    CanFrame received;
    uint32_t channel;
    uint8_t i;

    if (VCI_OpenDevice(DEVICE_TYPE, ADAPTER, 0) != 1) return fail("VCI_OpenDevice");

    memset(&config, 0, sizeof config);
    config.acceptance_mask = 0xFFFFFFFFu; /* accept every frame */
    config.timing0 = 0x00;                /* 500 kbit/s */
    config.timing1 = 0x1C;
    config.mode = INIT_MODE_NORMAL;
    for (channel = 0; channel < VELMORA_CHANNELS; ++channel) {
        if (VCI_InitCAN(DEVICE_TYPE, ADAPTER, channel, &config) != 1) return fail("VCI_InitCAN");
        if (VCI_StartCAN(DEVICE_TYPE, ADAPTER, channel) != 1) return fail("VCI_StartCAN");
    }

    memset(&sent, 0, sizeof sent);
    sent.identifier = 0x123;
    sent.send_type = SEND_TYPE_NORMAL;
    sent.data_length = 4;
    sent.data[0] = 0xDE;
    sent.data[1] = 0xAD;
    sent.data[2] = 0xBE;
    sent.data[3] = 0xEF;
    if (VCI_Transmit(DEVICE_TYPE, ADAPTER, 0, &sent, 1) != 1) return fail("VCI_Transmit");

    memset(&received, 0, sizeof received);
    if (VCI_Receive(DEVICE_TYPE, ADAPTER, 1, &received, 1, WAIT_ONE_SECOND) != 1)
        return fail("VCI_Receive (no frame within one second)");
    printf("received on channel 1: %03X [%u]", (unsigned)received.identifier, (unsigned)received.data_length);
    for (i = 0; i < received.data_length && i < 8; ++i) printf(" %02X", received.data[i]);
    printf("  at %u us\n", (unsigned)received.timestamp);

    VCI_CloseDevice(DEVICE_TYPE, ADAPTER);
    return received.identifier == sent.identifier && memcmp(received.data, sent.data, 4) == 0 ? 0 : 1;
}
