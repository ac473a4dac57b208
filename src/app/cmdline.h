// Command-line options of the player and the usage and licence texts.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/log.h"
#include "output/output_api.h"

struct Options {
    const char *server = nullptr;                            // -s, nullptr: discover
    const char *output_device = "default";                   // -o, "-" = standard output
    const char *output_params = nullptr;                     // -a
    uint32_t stream_buf_size = 2097152;                      // -b
    uint32_t output_buf_size = 0;                            // -b, 0 = computed at start-up
    const char *include_codecs = nullptr;                    // -c
    const char *exclude_codecs = "";                         // -e
    uint32_t idle_timeout_ms = 0;                            // -C
    uint32_t stop_when_idle_ms = STOP_WHEN_IDLE_DEFAULT_MS;  // -S
    LogLevel log_plexo = LOG_WARN;                           // -d
    LogLevel log_stream = LOG_WARN;
    LogLevel log_decode = LOG_WARN;
    LogLevel log_output = LOG_WARN;
    const char *log_file = nullptr;            // -f
    uint8_t mac[6] = {};                       // -m, defaults to the adapter's
    const char *model_name = nullptr;          // -M
    const char *name = nullptr;                // -n
    const char *name_file = nullptr;           // -N
    bool read_wav_header = false;              // -W
    uint32_t rates[MAX_SUPPORTED_RATES] = {};  // -r, descending, 0 after the last; all 0: the device's own
    uint32_t rate_delay_ms = 0;
    bool resample = false;  // -R / -u
    const char *resample_params = nullptr;
    DsdFormat dsd_format = PCM;  // -D
    uint32_t dsd_delay_ms = 0;
    uint32_t max_sample_rate = 0;         // -Z
    const char *mixer_control = nullptr;  // -V, the volume on the device's mixer
};

enum CmdlineResult {
    CMDLINE_RUN,           // start the player
    CMDLINE_LIST_DEVICES,  // -l: list the devices, then exit 0
    CMDLINE_EXIT_OK,       // usage or licence printed: exit 0
    CMDLINE_EXIT_ERROR,    // error and usage printed: exit 1
};

// Reads the words from argv[1] on into `opts` (whose mac must already hold
// the adapter's address). Texts go to `out` (usage, licence) and `err`
// (errors). Option arguments are cut in place, so argv must stay alive.
CmdlineResult parse_command_line(int argc, char **argv, Options &opts, FILE *out, FILE *err);

void print_usage(FILE *out, const char *prog);
void print_license(FILE *out);

// The output buffer size for start-up: -b's value, or ten seconds of 44.1 kHz
// frames scaled up when resampling may raise the rate.
uint32_t output_buffer_size(const Options &opts);
