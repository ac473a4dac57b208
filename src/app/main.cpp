// Entry point: command line, start-up in dependency order, the control
// protocol on the main thread, and shutdown in reverse.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/cmdline.h"
#include "app/wiring.h"
#include "app/player.h"  // main starts and stops every subsystem
#include "output/mixer.h"

int main(int argc, char **argv) {
    hold_standard_descriptors();
    Options opts;
    adapter_mac(opts.mac);

    switch (parse_command_line(argc, argv, opts, stdout, stderr)) {
    case CMDLINE_RUN: break;
    case CMDLINE_LIST_DEVICES:
        loglevel_output = opts.log_output;  // -d output=debug shows the sound libraries' messages
        list_devices();
        std::exit(0);
    case CMDLINE_EXIT_OK: std::exit(0);
    case CMDLINE_EXIT_ERROR: std::exit(1);
    }

    // plexo_stop only sets atomics and signals the wake event.
    on_terminate_request(plexo_stop);
    winsock_init();

    uint32_t output_buf_size = output_buffer_size(opts);

    loglevel_plexo = opts.log_plexo;
    loglevel_stream = opts.log_stream;
    loglevel_decode = opts.log_decode;
    loglevel_output = opts.log_output;
    bool log_opened = opts.log_file && log_open_file(opts.log_file, argc, argv);
    on_daemon_signals(log_opened ? opts.log_file : nullptr);
    // A server must not be able to fill the log with a line of its choosing.
    log_limit_repeats(true);
    // The audio threads log through this queue; its writer starts before them.
    if (!log_queue_start()) {
        LOGE("unable to start log thread");
        LOGE(HINT_RESOURCES);
        exit_startup_failure();
    }

    pcm_check_header = opts.read_wav_header;

    wire_subsystems();
    stream_init(opts.log_stream, opts.stream_buf_size);
    // A player that cannot output anything ends, and says so by its exit status.
    stdout_reader_gone = plexo_stop;
    OutputOptions output;
    output.level = opts.log_output;
    output.device = opts.output_device;
    output.buffer_bytes = output_buf_size;
    output.params = opts.output_params;
    output.rates = opts.rates;
    output.rate_delay_ms = opts.rate_delay_ms;
    output.idle_timeout_ms = opts.idle_timeout_ms;
    output.stop_when_idle_ms = opts.stop_when_idle_ms;
    output_open(output);
    if (opts.mixer_control) mixer_open(opts.mixer_control, opts.output_device);
    dsd_init(opts.dsd_format, opts.dsd_delay_ms);
    decode_init(opts.log_decode, opts.include_codecs, opts.exclude_codecs);
    if (opts.resample && process_init(opts.resample_params)) decode_enable_process();

    plexo(opts.log_plexo, opts.server, opts.mac, opts.name, opts.name_file, opts.model_name, opts.max_sample_rate);

    decode_close();
    stream_close();
    bool reader_gone = output_reader_gone();
    output_close();
    mixer_close();
    log_queue_stop();
    winsock_close();
    std::exit(reader_gone ? 1 : 0);
}
