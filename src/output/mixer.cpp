// The device's mixer control as the volume (-V), through ALSA's simple
// mixer interface. Called from the control thread only, never on the audio
// path.
#include "output/mixer.h"

#include <cmath>
#include <cstring>
#include <string>

#include "core/log.h"

#ifdef __linux__
#include <alsa/asoundlib.h>
#endif

static LogLevel &loglevel = loglevel_output;

long mixer_gain_to_centibel(int32_t gain, long min_cb, long max_cb) {
    if (gain <= 0) return min_cb;
    double cb = 2000.0 * std::log10(static_cast<double>(gain) / 65536.0);
    // Never louder than the samples would have been, whatever the control allows.
    double top = max_cb < 0 ? static_cast<double>(max_cb) : 0.0;
    if (cb > top) cb = top;
    if (cb < static_cast<double>(min_cb)) cb = static_cast<double>(min_cb);
    return std::lround(cb);
}

#ifdef __linux__

namespace {
struct Mixer {
    snd_mixer_t *handle = nullptr;
    snd_mixer_elem_t *elem = nullptr;
    bool has_db = false;
    long min_cb = 0, max_cb = 0, min_raw = 0, max_raw = 0;
    bool has_switch = false;
};
Mixer mixer;

// The card of an ALSA hw:/plughw: device name: "hw:CARD=DAC,DEV=0" -> "hw:CARD=DAC".
std::string card_of(const char *device) {
    std::string d = device ? device : "";
    for (const char *prefix : {"hw:", "plughw:"}) {
        if (d.rfind(prefix, 0) == 0) {
            std::string card = d.substr(std::strlen(prefix));
            card = card.substr(0, card.find(','));
            return "hw:" + card;
        }
    }
    return "default";
}
}  // namespace

bool mixer_open(const char *setting, const char *output_device) {
    if (!std::strcmp(output_device, "-")) {
        LOGW("-V %s: standard output has no mixer; the volume stays on the samples", setting);
        return false;
    }
    std::string s = setting;
    std::string control = s.substr(0, s.find('@'));
    std::string device = s.find('@') == std::string::npos ? card_of(output_device) : s.substr(s.find('@') + 1);
    snd_mixer_selem_id_t *sid;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_name(sid, control.c_str());
    snd_mixer_selem_id_set_index(sid, 0);
    int err = snd_mixer_open(&mixer.handle, 0);
    if (err >= 0) err = snd_mixer_attach(mixer.handle, device.c_str());
    if (err >= 0) err = snd_mixer_selem_register(mixer.handle, nullptr, nullptr);
    if (err >= 0) err = snd_mixer_load(mixer.handle);
    if (err >= 0) mixer.elem = snd_mixer_find_selem(mixer.handle, sid);
    if (err < 0 || !mixer.elem || !snd_mixer_selem_has_playback_volume(mixer.elem)) {
        LOGW("mixer control %s on %s: %s; the volume stays on the samples", control.c_str(), device.c_str(),
             err < 0 ? snd_strerror(err) : "no such playback volume");
        mixer_close();
        return false;
    }
    snd_mixer_selem_get_playback_volume_range(mixer.elem, &mixer.min_raw, &mixer.max_raw);
    mixer.has_db = snd_mixer_selem_get_playback_dB_range(mixer.elem, &mixer.min_cb, &mixer.max_cb) == 0 &&
                   mixer.max_cb > mixer.min_cb;
    mixer.has_switch = snd_mixer_selem_has_playback_switch(mixer.elem);
    long lowest = mixer.min_cb;
    // A control whose lowest value mutes reports that as its minimum.
    bool mutes = mixer.has_db && lowest <= SND_CTL_TLV_DB_GAIN_MUTE &&
                 snd_mixer_selem_ask_playback_vol_dB(mixer.elem, mixer.min_raw + 1, &lowest) == 0;
    if (mixer.has_db)
        LOGI("mixer control %s on %s: %.2f dB to %.2f dB%s", control.c_str(), device.c_str(), lowest / 100.0,
             mixer.max_cb / 100.0, mutes ? ", muted below" : "");
    else
        LOGI("mixer control %s on %s: %ld to %ld, no dB scale: set in proportion", control.c_str(), device.c_str(),
             mixer.min_raw, mixer.max_raw);
    return true;
}

static void set_channel(snd_mixer_selem_channel_id_t ch, int32_t gain) {
    if (mixer.has_db) {
        // Rounded down: the control never plays louder than asked.
        snd_mixer_selem_set_playback_dB(mixer.elem, ch, mixer_gain_to_centibel(gain, mixer.min_cb, mixer.max_cb), -1);
    } else {
        double f = gain <= 0 ? 0.0 : gain >= 0x10000 ? 1.0 : gain / 65536.0;
        snd_mixer_selem_set_playback_volume(
            mixer.elem, ch, mixer.min_raw + std::lround(f * static_cast<double>(mixer.max_raw - mixer.min_raw)));
    }
    if (mixer.has_switch) snd_mixer_selem_set_playback_switch(mixer.elem, ch, gain > 0);
}

bool mixer_set_volume(int32_t left, int32_t right) {
    if (!mixer.elem) return false;
    if (snd_mixer_selem_is_playback_mono(mixer.elem)) {
        set_channel(SND_MIXER_SCHN_MONO, left > right ? left : right);
    } else {
        set_channel(SND_MIXER_SCHN_FRONT_LEFT, left);
        set_channel(SND_MIXER_SCHN_FRONT_RIGHT, right);
    }
    LOGD("mixer volume left: %d right: %d", left, right);
    return true;
}

void mixer_close() {
    if (mixer.handle) snd_mixer_close(mixer.handle);
    mixer = Mixer{};
}

#else

bool mixer_open(const char *setting, const char *) {
    LOGW("mixer control %s: not supported on this system; the volume stays on the samples", setting);
    return false;
}

bool mixer_set_volume(int32_t, int32_t) { return false; }

void mixer_close() {}

#endif
