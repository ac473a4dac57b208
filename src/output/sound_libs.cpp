#include "output/sound_libs.h"

#include <atomic>
#include <cstring>

#include "core/log.h"

static LogLevel &loglevel = loglevel_output;

// PortAudio's own diagnostics (every rate a device refuses while it is
// probed, as "Expression '...' failed in ...") go to standard error unless a
// function takes them. Declared here: the header is PortAudio's internal one.
extern "C" void PaUtil_SetDebugPrintFunction(void (*callback)(const char *log));

static void portaudio_message(const char *text) {
    if (loglevel < LOG_DEBUG) return;
    size_t len = std::strlen(text);
    while (len && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
    if (len) LOGD("portaudio: %.*s", static_cast<int>(len), text);
}

#ifdef __linux__

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

// ALSA writes its complaints (a missing card, an unknown PCM) to standard
// error unless a handler takes them; most of them are about devices the
// player never asked for.
static void alsa_message(const char *file, int line, const char *function, int err, const char *fmt, ...) {
    if (loglevel < LOG_DEBUG) return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    LOGD("alsa %s:%d (%s): %s%s%s", file, line, function, text, err ? ": " : "", err ? snd_strerror(err) : "");
}

// JACK's client library reports a missing JACK server ("Cannot connect to
// server socket") the same way; the word "server" there misleads.
static void jack_message(const char *text) { LOGD("jack: %s", text); }

static void quiet_jack() {
    using SetFunction = void (*)(void (*)(const char *));
    // PortAudio loads libjack when it was built with it; otherwise there is nothing to quiet.
    for (const char *name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetFunction>(dlsym(RTLD_DEFAULT, name))) set(jack_message);
}

// PortAudio 19.6 counts the configuration's PCMs, opens all but "default" and
// "dmix" first, and asserts that fewer opened than were counted: with neither
// of the two defined and every other PCM opening (or no PCM at all) it aborts.
static void give_default_a_stand_in() {
    if (snd_config_update() < 0 || !snd_config) return;
    snd_config_t *node = nullptr;
    if (snd_config_search(snd_config, "pcm.default", &node) == 0 ||
        snd_config_search(snd_config, "pcm.dmix", &node) == 0)
        return;
    // A card index no system has: "default" fails to open, as ALSA itself
    // would fail it, and PortAudio takes its first device as the default.
    static const char stand_in[] = "pcm.default { type hw card 31 device 31 }\n";
    snd_input_t *in = nullptr;
    if (snd_input_buffer_open(&in, stand_in, sizeof stand_in - 1) < 0) return;
    int err = snd_config_load(snd_config, in);
    snd_input_close(in);
    if (err == 0)
        LOGI(
            "the ALSA configuration defines no default device (pcm.default): -o default is the first device "
            "that -l lists");
}

void sound_libs_prepare() {
    static std::atomic<bool> quieted{false};
    if (!quieted.exchange(true)) {
        PaUtil_SetDebugPrintFunction(portaudio_message);
        snd_lib_error_set_handler(alsa_message);
        quiet_jack();
    }
    give_default_a_stand_in();
}

#else

void sound_libs_prepare() {
    static std::atomic<bool> quieted{false};
    if (!quieted.exchange(true)) PaUtil_SetDebugPrintFunction(portaudio_message);
}

#endif
