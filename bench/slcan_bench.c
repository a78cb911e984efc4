// SPDX-License-Identifier: MIT
// The slcan server under load, read by a plain C client: both channels of
// one emulated adapter at 1 Mbit/s line rate through `velmora slcan
// --listen` to two TCP connections. Figures: frames lost (by the
// generators' sequence numbers), the server's CPU against `velmora dump`
// of the same traffic into /dev/null in the same run, and the latency the
// server adds from VCI_Receive's return (noted by receive_probe.c in the
// server) to this client's read, p50 and p99, against a bare loopback TCP
// hop measured in the same run.
//   velmora_slcan_bench TOOL PROBE_DIR LIBRARY_DIR REAL_LIBRARY SECONDS
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// PROBE_SLOTS and CHANNELS must match the sizes in receive_probe.c, since both sides compute the
// same slot index.
#define PROBE_SLOTS 65536u
#define CHANNELS 2
// Caps the latency array at 32 MB. Frames past the cap are still counted and checked for loss,
// just not timed.
#define MAX_SAMPLES 4000000u
#define HOP_SAMPLES 2000

// Three-digit identifiers and eight data bytes give every frame the one line shape that the read
// loop in main accepts.
static const char* kTraffic =
    "bus.b0=0:0; bus.b1=0:1; gen=bus:b0,id:0x100,len:8,rate:max,bitrate:1000000; "
    "gen=bus:b1,id:0x200,len:8,rate:max,bitrate:1000000";

static uint64_t nowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

static void figure(const char* key, const char* name, double value, const char* unit, const char* referenceName,
                   double reference, const char* target, int met) {
    // Same fields, order and tabs as printFigure in figure.h, so the two must change together.
    printf("figure\t%s\t%s\t%.6g\t%s\t%s\t%.6g\t%s\t%s\n", key, name, value, unit, referenceName, reference, target,
           met ? "met" : "MISSED");
    fflush(stdout);
}

static int compare(const void* a, const void* b) {
    const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    // Compared rather than subtracted, because a 64-bit difference does not fit the int result.
    return x < y ? -1 : x > y;
}

// Sorts the caller's array in place and takes the lower neighbour without interpolating: for 2000
// values, share 0.5 gives 999.5 and so index 999. No samples give 0.
static uint64_t percentile(uint64_t* values, size_t count, double share) {
    if (count == 0) return 0;
    qsort(values, count, sizeof *values, compare);
    return values[(size_t)(share * (double)(count - 1))];
}

// Starts the tool with its output to `out` (or /dev/null).
static pid_t start(char* const arguments[], int out) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened in the child, so the parent has no descriptor to close.
        if (out < 0) out = open("/dev/null", O_WRONLY);
        dup2(out, STDOUT_FILENO);
        execv(arguments[0], arguments);
        _exit(127);
    }
    return pid;
}

// Interrupts it as Ctrl-C would; its CPU seconds, or -1 when it did not end well.
static double stop(pid_t pid) {
    kill(pid, SIGINT);
    int status = 0;
    struct rusage usage;
    // wait4 returns this child's own usage. The tool has to catch SIGINT and exit with 0; death by
    // the signal or a failed execv (127) gives -1.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

static int connectTo(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&address, sizeof address) != 0) return -1;
    const int on = 1;
    // Without TCP_NODELAY small writes could be held back to be merged, which would distort the
    // latencies.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
}

// The reference: one slcan line across a bare loopback TCP connection.
static uint64_t loopbackHopNs(void) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
    bind(listener, (struct sockaddr*)&address, sizeof address);
    listen(listener, 1);
    getsockname(listener, (struct sockaddr*)&address, &length);
    // The connection completes in the listener's backlog before accept is called, which lets a
    // single thread hold both ends.
    const int client = connectTo(ntohs(address.sin_port));
    const int server = accept(listener, NULL, NULL);
    const int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    static uint64_t hops[HOP_SAMPLES];
    char line[32] = "t1008000102030405060708\r";
    char got[64];
    for (int i = 0; i < HOP_SAMPLES; ++i) {
        const uint64_t sent = nowNs();
        // 24 is the length of the line with its '\r' but without the terminating zero.
        if (write(server, line, 24) != 24 || read(client, got, sizeof got) <= 0) break;
        hops[i] = nowNs() - sent;
        usleep(200);
    }
    close(client);
    close(server);
    close(listener);
    return percentile(hops, HOP_SAMPLES, 0.5);
}

// Digits sort below letters in ASCII, and | 0x20 folds upper case to lower: 'B' becomes 'b' and
// gives 11. The input is taken to be a hex digit.
static int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: velmora_slcan_bench TOOL PROBE_DIR LIBRARY_DIR REAL_LIBRARY SECONDS\n");
        return 2;
    }
    const double duration = atof(argv[5]);
    char probePath[] = "/tmp/velmora-slcan-probe-XXXXXX";
    const int probeFile = mkstemp(probePath);
    const size_t probeBytes = (size_t)PROBE_SLOTS * CHANNELS * 8;
    // ftruncate extends the file with zeros, which is why a zero slot can stand for "no time
    // noted".
    if (probeFile < 0 || ftruncate(probeFile, (off_t)probeBytes) != 0) return 1;
    uint64_t* probe = mmap(NULL, probeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, probeFile, 0);
    char libraryPath[4096];
    // The loader searches the directories in order, so PROBE_DIR has to come first for its library
    // to be picked over one of the same name in LIBRARY_DIR.
    snprintf(libraryPath, sizeof libraryPath, "%s:%s", argv[2], argv[3]);
    // The environment must be set before the first start(), since children inherit it through fork
    // and execv. The dump and the server thus run with the same library path and traffic.
    setenv("LD_LIBRARY_PATH", libraryPath, 1);
    setenv("VELMORA_BENCH_LIBRARY", argv[4], 1);
    setenv("VELMORA_BENCH_PROBE", probePath, 1);
    setenv("VELMORA_EMULATOR", kTraffic, 1);

    // Measured before the tool is started, so its load does not slow the reference.
    const uint64_t hopNs = loopbackHopNs();

    // The reference: the same traffic dumped into /dev/null.
    char* dumpArguments[] = {argv[1], "dump", "0:0", "0:1", "-b", "1M", NULL};
    const pid_t dump = start(dumpArguments, -1);
    usleep((useconds_t)(duration * 1e6));
    // CPU seconds per second of run, so 0.25 is a quarter of a core. A -1 from stop stays negative
    // after the division, and the check further down relies on that.
    const double dumpCpu = stop(dump) / duration;

    int lines[2];
    if (pipe(lines) != 0) return 1;
    char* serverArguments[] = {argv[1], "slcan", "0:0", "0:1", "--listen", "127.0.0.1:0", "-b", "1M", NULL};
    const pid_t server = start(serverArguments, lines[1]);
    // With the parent's write end closed, fgets sees end of file if the server exits early, where
    // it would otherwise block for good.
    close(lines[1]);
    FILE* said = fdopen(lines[0], "r");
    int ports[CHANNELS] = {0, 0};
    char text[256];
    for (int channel = 0; channel < CHANNELS && fgets(text, sizeof text, said); ++channel) {
        const char* colon = strrchr(text, ':');
        ports[channel] = colon ? atoi(colon + 1) : 0;
    }
    int sockets[CHANNELS];
    for (int channel = 0; channel < CHANNELS; ++channel) {
        sockets[channel] = connectTo(ports[channel]);
        // "O" is the slcan command that opens the channel.
        if (sockets[channel] < 0 || write(sockets[channel], "O\r", 2) != 2) {
            fprintf(stderr, "slcan bench: cannot reach the server\n");
            return 1;
        }
    }
    static char buffers[CHANNELS][1 << 16];
    size_t filled[CHANNELS] = {0, 0};
    // -1 means no frame seen yet. The type is 64 bits wide so that it fits beside all 32-bit
    // sequence numbers.
    int64_t last[CHANNELS] = {-1, -1};
    uint64_t frames = 0, lost = 0;
    uint64_t* latencies = malloc(MAX_SAMPLES * sizeof *latencies);
    size_t samples = 0;
    const uint64_t end = nowNs() + (uint64_t)(duration * 1e9);
    struct pollfd waited[CHANNELS];
    while (nowNs() < end) {
        for (int channel = 0; channel < CHANNELS; ++channel)
            waited[channel] = (struct pollfd){sockets[channel], POLLIN, 0};
        // The 100 ms limit lets the loop check the end time even when both sockets are quiet.
        if (poll(waited, CHANNELS, 100) <= 0) continue;
        for (int channel = 0; channel < CHANNELS; ++channel) {
            if (!(waited[channel].revents & POLLIN)) continue;
            const ssize_t got =
                read(sockets[channel], buffers[channel] + filled[channel], sizeof buffers[channel] - filled[channel]);
            if (got <= 0) {
                fprintf(stderr, "slcan bench: the server closed the connection\n");
                return 1;
            }
            // Taken once per read, before parsing, so the time spent on the lines does not count
            // as server latency. All lines completed by this read share it.
            const uint64_t readNs = nowNs();
            filled[channel] += (size_t)got;
            char* start = buffers[channel];
            char* line;
            while ((line = memchr(start, '\r', filled[channel] - (size_t)(start - buffers[channel]))) != NULL) {
                // t, 3 identifier digits, the length 8, 16 data digits.
                if (line - start == 21 && start[0] == 't') {
                    uint32_t sequence = 0;
                    // The data digits start at index 5, two per byte, and the number is stored
                    // lowest byte first, so the loop runs from byte 3 (digits 11 and 12) down to
                    // byte 0 (5 and 6). Data starting 02010000 gives 0x0102, or 258.
                    for (int byte = 3; byte >= 0; --byte)
                        sequence = sequence << 8 |
                                   (uint32_t)(hexValue(start[5 + 2 * byte]) << 4 | hexValue(start[6 + 2 * byte]));
                    // After 10, a 13 adds 2 lost frames. The arithmetic is modulo 2^32, so the
                    // step from the highest number to 0 is no gap, while a repeated or earlier
                    // number adds a huge count and fails the run. Frames missed before the first
                    // one seen are not counted.
                    if (last[channel] >= 0 && sequence != (uint32_t)last[channel] + 1)
                        lost += (uint32_t)(sequence - (uint32_t)last[channel] - 1);
                    last[channel] = sequence;
                    ++frames;
                    const uint64_t returned = probe[channel * PROBE_SLOTS + sequence % PROBE_SLOTS];
                    // Zero means no time was noted. A time later than this read belongs to a newer
                    // frame that has taken over the slot, and subtracting it would wrap around to
                    // an enormous latency.
                    if (returned != 0 && returned <= readNs && samples < MAX_SAMPLES)
                        latencies[samples++] = readNs - returned;
                }
                start = line + 1;
            }
            // What remains is the start of an unfinished line; it moves to the front so the next
            // read appends to it. The ranges can overlap, hence memmove.
            filled[channel] -= (size_t)(start - buffers[channel]);
            memmove(buffers[channel], start, filled[channel]);
        }
    }
    const double serverCpu = stop(server) / duration;
    unlink(probePath);
    if (serverCpu < 0 || dumpCpu < 0) {
        fprintf(stderr, "slcan bench: the server or the dump did not end cleanly\n");
        return 1;
    }
    const double rate = (double)frames / duration;
    const uint64_t p50 = percentile(latencies, samples, 0.5);
    const uint64_t p99 = percentile(latencies, samples, 0.99);
    printf("slcan bench: %llu frames in %.1f s on 2 channels, %llu lost, %zu latency samples\n",
           (unsigned long long)frames, duration, (unsigned long long)lost, samples);
    figure("slcan-rate", "slcan server, 2 channels at 1 Mbit/s line rate to a TCP client: frames read", rate,
           "frames/s", "lost by sequence number", (double)lost, "0 lost", lost == 0 && frames > 0);
    // The "met" test needs frames > 0 as well, since a run that received nothing has also lost
    // nothing.
    figure("slcan-cpu", "slcan server process under that load (emulator's buses included)", serverCpu * 100,
           "% of a core", "velmora dump of the same traffic into /dev/null", dumpCpu * 100, "<= 3 x reference",
           serverCpu <= 3 * dumpCpu);
    figure("slcan-latency-p50", "slcan: VCI_Receive's return to the client's read, p50", (double)p50, "ns",
           "a bare loopback TCP hop of one line, p50", (double)hopNs, "<= 10 x reference", p50 <= 10 * hopNs);
    // Judged against the median hop too, not the hop's own p99, which is why its factor is 40 and
    // not 10.
    figure("slcan-latency-p99", "slcan: VCI_Receive's return to the client's read, p99", (double)p99, "ns",
           "a bare loopback TCP hop of one line, p50", (double)hopNs, "<= 40 x reference", p99 <= 40 * hopNs);
    // Only loss, or no frames at all, fails the process here. Missed CPU and latency targets show
    // as MISSED in their figures and leave the exit code at 0.
    return lost == 0 && frames > 0 ? 0 : 1;
}
