/* A test DAC for the player's device tests: an ALSA ioplug playback PCM that
 * accepts only the rates it is configured with (S32_LE stereo), consumes
 * frames in real time by its own monotonic clock, and appends every consumed
 * frame to a file. It can be unplugged and plugged back by creating and
 * removing a marker file, and then fails the way a removed USB DAC does.
 *
 *   pcm_type.quorvel_dac { lib "/path/libasound_module_pcm_quorvel_dac.so" }
 *   pcm.dac {
 *       type quorvel_dac
 *       rates "44100 48000"
 *       output "/tmp/x/dac.raw"     # consumed frames, raw
 *       clock "/tmp/x/dac.clock"    # lines "<monotonic seconds> <frames consumed>"
 *       unplug "/tmp/x/dac.gone"    # while this file exists the device is gone
 *       cpu "/tmp/x/dac.cpu"        # lines "<pid> <monotonic seconds> <ns>", once a
 *                                   # second while running and at each close: the CPU
 *                                   # time the DAC's own work took in that process so far
 *       ppm 2000                    # its crystal this many parts in a million fast (or slow)
 *   }
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#define MAX_RATES 17
#define FRAME_BYTES 8

typedef struct {
    snd_pcm_ioplug_t io;
    unsigned int rates[MAX_RATES];
    unsigned int rate_count;
    char *unplug_path;
    int cpu_fd; /* open from the plugin's open: no file opened on the audio path */
    int out_fd;
    int clock_fd;
    int timer_fd;

    /* Frames in totals since open: written by the application, consumed by
     * the clock. fifo holds the written frames not yet consumed. */
    uint8_t *fifo;
    snd_pcm_uframes_t fifo_frames;
    uint64_t written;
    uint64_t consumed;
    int running;
    snd_pcm_uframes_t avail_min; /* the application's wake-up point, as a driver's poll uses it */
    uint64_t woke_at_written;    /* written when a poll was last made ready at once */
    uint64_t prepared_at;        /* consumed at the last prepare: the hw pointer counts from there */
    uint64_t base_frames;        /* consumed when the clock was last (re)based */
    uint64_t base_ns;
    uint64_t last_log_ns;
    uint64_t last_cpu_ns;
    long ppm; /* the crystal's error: consumes at rate * (1 + ppm / 1e6) */
    /* Consumed by the last stop and not yet in the output file, and when it stopped (0: written). */
    uint64_t stopped_from, stopped_to;
    uint64_t stop_ns;
} dac_t;

/* CPU time of the calling thread spent in the DAC's own work (writing the
 * output and clock, its checks), for all opens in this process: a real DAC
 * does that work in hardware, so a benchmark takes it out of the player's. */
static uint64_t self_ns;

static uint64_t thread_cpu_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int unplugged(const dac_t *dac) {
    struct stat st;
    return dac->unplug_path && stat(dac->unplug_path, &st) == 0;
}

static void write_all(int fd, const uint8_t *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= (size_t)n;
    }
}

static void log_clock(dac_t *dac, uint64_t now, int force) {
    char line[64];
    if (dac->clock_fd < 0) return;
    /* One line a millisecond at most is plenty to interpolate a steady clock. */
    if (!force && now - dac->last_log_ns < 1000000u) return;
    dac->last_log_ns = now;
    int n = snprintf(line, sizeof line, "%llu.%09llu %llu\n", (unsigned long long)(now / 1000000000u),
                     (unsigned long long)(now % 1000000000u), (unsigned long long)dac->consumed);
    write_all(dac->clock_fd, (const uint8_t *)line, (size_t)n);
}

/* Plays out what the clock says has left the DAC since the last look. A DAC
 * that runs dry waits for more instead of running ahead of the data. Once
 * unplugged its clock still runs but nothing reaches the output: the
 * application only learns of the loss from its next write. */
static void dac_advance_counted(dac_t *dac);

static void log_cpu(dac_t *dac, uint64_t now) {
    if (dac->cpu_fd < 0) return;
    char line[80];
    int n =
        snprintf(line, sizeof line, "%ld %llu.%09llu %llu\n", (long)getpid(), (unsigned long long)(now / 1000000000u),
                 (unsigned long long)(now % 1000000000u), (unsigned long long)self_ns);
    write_all(dac->cpu_fd, (const uint8_t *)line, (size_t)n);
}

static void dac_advance(dac_t *dac) {
    if (!dac->running) return;
    uint64_t c0 = thread_cpu_ns();
    dac_advance_counted(dac);
    self_ns += thread_cpu_ns() - c0;
    uint64_t now = now_ns();
    if (now - dac->last_cpu_ns >= 1000000000u) {
        dac->last_cpu_ns = now;
        log_cpu(dac, now);
    }
}

/* Writes what was consumed while the DAC was stopping: a card stops at once,
 * so the stop only counts and its output is written at the next prepare or
 * the close, before any frame is written over. */
static void dac_write_stopped(dac_t *dac) {
    uint64_t c0 = thread_cpu_ns();
    while (dac->stopped_from < dac->stopped_to) {
        snd_pcm_uframes_t at = (snd_pcm_uframes_t)(dac->stopped_from % dac->fifo_frames);
        snd_pcm_uframes_t n = dac->fifo_frames - at;
        if (n > dac->stopped_to - dac->stopped_from) n = (snd_pcm_uframes_t)(dac->stopped_to - dac->stopped_from);
        if (dac->out_fd >= 0) write_all(dac->out_fd, dac->fifo + at * FRAME_BYTES, n * FRAME_BYTES);
        dac->stopped_from += n;
    }
    if (dac->stop_ns) log_clock(dac, dac->stop_ns, 1);
    dac->stop_ns = 0;
    self_ns += thread_cpu_ns() - c0;
}

static void dac_advance_counted(dac_t *dac) {
    int gone = unplugged(dac);
    uint64_t now = now_ns();
    uint64_t ticks = (now - dac->base_ns) * dac->io.rate / 1000000000u;
    uint64_t target = dac->base_frames + (uint64_t)((int64_t)ticks + (int64_t)ticks * dac->ppm / 1000000);
    if (target > dac->written) {
        target = dac->written;
        dac->base_frames = dac->written;
        dac->base_ns = now;
    }
    if (target > dac->consumed) {
        while (dac->consumed < target) {
            snd_pcm_uframes_t at = (snd_pcm_uframes_t)(dac->consumed % dac->fifo_frames);
            snd_pcm_uframes_t n = dac->fifo_frames - at;
            if (n > target - dac->consumed) n = (snd_pcm_uframes_t)(target - dac->consumed);
            if (dac->out_fd >= 0 && !gone) write_all(dac->out_fd, dac->fifo + at * FRAME_BYTES, n * FRAME_BYTES);
            dac->consumed += n;
        }
        log_clock(dac, now, 0);
    }
}

/* The DAC's "interrupt": the poll descriptor wakes once a period, counted
 * from `first_ns` from now. */
static void arm_interrupt(dac_t *dac, uint64_t first_ns) {
    uint64_t period_ns = (uint64_t)dac->io.period_size * 1000000000u / dac->io.rate;
    struct itimerspec its;
    its.it_interval.tv_sec = (time_t)(period_ns / 1000000000u);
    its.it_interval.tv_nsec = (long)(period_ns % 1000000000u);
    its.it_value.tv_sec = (time_t)(first_ns / 1000000000u);
    its.it_value.tv_nsec = (long)(first_ns % 1000000000u);
    timerfd_settime(dac->timer_fd, 0, &its, NULL);
}

static int dac_start(snd_pcm_ioplug_t *io) {
    dac_t *dac = io->private_data;
    if (unplugged(dac)) return -ENODEV;
    dac->running = 1;
    dac->base_frames = dac->consumed;
    dac->base_ns = now_ns();
    /* A card's period interrupts count from its start, not from the prepare. */
    arm_interrupt(dac, (uint64_t)io->period_size * 1000000000u / io->rate);
    log_clock(dac, dac->base_ns, 1);
    return 0;
}

static int dac_stop(snd_pcm_ioplug_t *io) {
    dac_t *dac = io->private_data;
    if (dac->running) {
        /* What has played by now, counted only: the writing comes later. */
        uint64_t now = now_ns();
        uint64_t ticks = (now - dac->base_ns) * dac->io.rate / 1000000000u;
        uint64_t target = dac->base_frames + (uint64_t)((int64_t)ticks + (int64_t)ticks * dac->ppm / 1000000);
        if (target > dac->written) target = dac->written;
        if (target > dac->consumed) {
            dac->stopped_from = unplugged(dac) ? target : dac->consumed;
            dac->stopped_to = target;
            dac->consumed = target;
        }
        dac->stop_ns = now;
    }
    dac->running = 0;
    /* Stopping drops what the DAC has not played yet. */
    dac->written = dac->consumed;
    return 0;
}

static snd_pcm_sframes_t dac_pointer(snd_pcm_ioplug_t *io) {
    dac_t *dac = io->private_data;
    dac_advance(dac);
    return (snd_pcm_sframes_t)((dac->consumed - dac->prepared_at) % io->buffer_size);
}

static snd_pcm_sframes_t dac_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    dac_t *dac = io->private_data;
    uint64_t c0 = thread_cpu_ns();
    if (unplugged(dac)) {
        self_ns += thread_cpu_ns() - c0;
        return -ENODEV;
    }
    if (dac->running) dac_advance_counted(dac);
    /* Interleaved S32 stereo only, so channel 0's area walks whole frames. */
    const uint8_t *src = (const uint8_t *)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
    uint64_t room = dac->fifo_frames - (dac->written - dac->consumed);
    if (size > room) size = (snd_pcm_uframes_t)room;
    for (snd_pcm_uframes_t done = 0; done < size;) {
        snd_pcm_uframes_t at = (snd_pcm_uframes_t)(dac->written % dac->fifo_frames);
        snd_pcm_uframes_t n = dac->fifo_frames - at;
        if (n > size - done) n = size - done;
        memcpy(dac->fifo + at * FRAME_BYTES, src + done * FRAME_BYTES, n * FRAME_BYTES);
        dac->written += n;
        done += n;
    }
    self_ns += thread_cpu_ns() - c0;
    return (snd_pcm_sframes_t)size;
}

static int dac_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params) {
    dac_t *dac = io->private_data;
    (void)params;
    dac_write_stopped(dac);
    free(dac->fifo);
    dac->fifo_frames = io->buffer_size;
    dac->avail_min = io->period_size;
    dac->fifo = calloc(dac->fifo_frames, FRAME_BYTES);
    return dac->fifo ? 0 : -ENOMEM;
}

static int dac_prepare(snd_pcm_ioplug_t *io) {
    dac_t *dac = io->private_data;
    dac_write_stopped(dac);
    if (unplugged(dac)) return -ENODEV;
    dac->running = 0;
    dac->written = dac->consumed;
    dac->prepared_at = dac->consumed;
    dac->woke_at_written = (uint64_t)-1;
    arm_interrupt(dac, (uint64_t)io->period_size * 1000000000u / io->rate);
    return 0;
}

static int dac_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    dac_t *dac = io->private_data;
    dac_advance(dac);
    *delayp = (snd_pcm_sframes_t)(dac->written - dac->consumed);
    return 0;
}

static int dac_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    dac_t *dac = io->private_data;
    snd_pcm_uframes_t v = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0 && v > 0) dac->avail_min = v;
    return 0;
}

/* As a card's driver decides it: room for the application's wake-up point,
 * or while draining, nothing left to play. */
static int dac_ready(dac_t *dac) {
    uint64_t queued = dac->written - dac->consumed;
    if (dac->io.state == SND_PCM_STATE_DRAINING) return queued == 0;
    return dac->fifo_frames - queued >= dac->avail_min;
}

static int dac_poll_descriptors_count(snd_pcm_ioplug_t *io) {
    (void)io;
    return 1;
}

/* As a card's driver does, a poll finds the device ready at once when it is
 * ready already; otherwise the next interrupt wakes it. */
static int dac_poll_descriptors(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int space) {
    dac_t *dac = io->private_data;
    if (space < 1) return -EINVAL;
    dac_advance(dac);
    /* Once per write: an application that polls on without writing waits
     * for the next interrupt instead of spinning. */
    if (dac_ready(dac) && dac->written != dac->woke_at_written) {
        dac->woke_at_written = dac->written;
        arm_interrupt(dac, 1);
    }
    pfd->fd = dac->timer_fd;
    pfd->events = POLLIN;
    pfd->revents = 0;
    return 1;
}

static int dac_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
    dac_t *dac = io->private_data;
    uint64_t ticks;
    (void)pfd;
    (void)nfds;
    while (read(dac->timer_fd, &ticks, sizeof ticks) == (ssize_t)sizeof ticks) {
    }
    dac_advance(dac);
    *revents = dac_ready(dac) ? POLLOUT : 0;
    if (io->state == SND_PCM_STATE_DRAINING && dac->written == dac->consumed) {
        /* As a driver does, the drain ends when the last frame has played,
         * also for an application that only polls meanwhile. */
        dac->running = 0;
        log_clock(dac, now_ns(), 1);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SETUP);
    }
    return 0;
}

static int dac_close(snd_pcm_ioplug_t *io) {
    dac_t *dac = io->private_data;
    dac_write_stopped(dac);
    log_cpu(dac, now_ns());
    if (dac->cpu_fd >= 0) close(dac->cpu_fd);
    if (dac->out_fd >= 0) close(dac->out_fd);
    if (dac->clock_fd >= 0) close(dac->clock_fd);
    if (dac->timer_fd >= 0) close(dac->timer_fd);
    free(dac->unplug_path);
    free(dac->fifo);
    free(dac);
    return 0;
}

static const snd_pcm_ioplug_callback_t dac_callbacks = {
    .start = dac_start,
    .stop = dac_stop,
    .pointer = dac_pointer,
    .transfer = dac_transfer,
    .close = dac_close,
    .hw_params = dac_hw_params,
    .prepare = dac_prepare,
    .delay = dac_delay,
    .sw_params = dac_sw_params,
    .poll_descriptors_count = dac_poll_descriptors_count,
    .poll_descriptors = dac_poll_descriptors,
    .poll_revents = dac_poll_revents,
};

static unsigned int parse_rates(const char *text, unsigned int *rates) {
    unsigned int count = 0;
    while (*text && count < MAX_RATES) {
        char *end;
        unsigned long r = strtoul(text, &end, 10);
        if (end == text) {
            text++;
            continue;
        }
        if (r > 0) rates[count++] = (unsigned int)r;
        text = end;
    }
    return count;
}

static int open_append(const char *path) { return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

SND_PCM_PLUGIN_DEFINE_FUNC(quorvel_dac) {
    snd_config_iterator_t i, next;
    const char *rates_text = "44100 48000";
    const char *output = NULL, *clock_path = NULL, *unplug = NULL, *cpu = NULL;
    long ppm = 0;
    int err;
    (void)root;

    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        if (strcmp(id, "rates") == 0 && snd_config_get_string(n, &rates_text) == 0) continue;
        if (strcmp(id, "output") == 0 && snd_config_get_string(n, &output) == 0) continue;
        if (strcmp(id, "clock") == 0 && snd_config_get_string(n, &clock_path) == 0) continue;
        if (strcmp(id, "unplug") == 0 && snd_config_get_string(n, &unplug) == 0) continue;
        if (strcmp(id, "cpu") == 0 && snd_config_get_string(n, &cpu) == 0) continue;
        if (strcmp(id, "ppm") == 0 && snd_config_get_integer(n, &ppm) == 0 && ppm > -100000 && ppm < 100000) continue;
        SNDERR("quorvel_dac: bad field %s", id);
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

    dac_t *dac = calloc(1, sizeof *dac);
    if (!dac) return -ENOMEM;
    dac->out_fd = dac->clock_fd = dac->timer_fd = dac->cpu_fd = -1;
    dac->rate_count = parse_rates(rates_text, dac->rates);
    dac->ppm = ppm;
    if (unplug) dac->unplug_path = strdup(unplug);

    if (dac->rate_count == 0 || unplugged(dac)) {
        err = dac->rate_count == 0 ? -EINVAL : -ENODEV;
        goto fail;
    }
    dac->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (dac->timer_fd < 0) {
        err = -errno;
        goto fail;
    }
    if (output) dac->out_fd = open_append(output);
    if (dac->out_fd >= 0) {
        /* Count on from what earlier opens consumed, so clock lines are offsets into the output. */
        struct stat st;
        if (fstat(dac->out_fd, &st) == 0) dac->consumed = dac->written = (uint64_t)st.st_size / FRAME_BYTES;
    }
    if (clock_path) dac->clock_fd = open_append(clock_path);
    if (cpu) dac->cpu_fd = open_append(cpu);

    dac->io.version = SND_PCM_IOPLUG_VERSION;
    dac->io.name = "Quorvel test DAC";
    dac->io.callback = &dac_callbacks;
    dac->io.private_data = dac;
    dac->io.poll_fd = dac->timer_fd;
    dac->io.poll_events = POLLIN;
    dac->io.mmap_rw = 0;
    dac->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;

    err = snd_pcm_ioplug_create(&dac->io, name, stream, mode);
    if (err < 0) goto fail;

    static const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S32_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&dac->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&dac->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&dac->io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&dac->io, SND_PCM_IOPLUG_HW_RATE, dac->rate_count, dac->rates)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&dac->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&dac->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&dac->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1024, 4 << 20)) < 0) {
        snd_pcm_ioplug_delete(&dac->io);
        return err;
    }
    *pcmp = dac->io.pcm;
    return 0;

fail:
    if (dac->cpu_fd >= 0) close(dac->cpu_fd);
    if (dac->timer_fd >= 0) close(dac->timer_fd);
    if (dac->out_fd >= 0) close(dac->out_fd);
    if (dac->clock_fd >= 0) close(dac->clock_fd);
    free(dac->unplug_path);
    free(dac);
    return err;
}

SND_PCM_PLUGIN_SYMBOL(quorvel_dac);
