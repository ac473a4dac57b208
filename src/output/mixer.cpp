// The device's mixer control as the volume (-V), through ALSA's simple
// mixer interface, or on Windows the endpoint volume of the MMDevice API.
// Called from the control thread only (COM is set up on it), never on the
// audio path.
#include "output/mixer.h"

#include <cmath>
#include <cstring>
#include <string>

#include "core/log.h"

#ifdef __linux__
#include <alsa/asoundlib.h>
#elif defined(_WIN32)
#include <memory>

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include "output/output_pa.h"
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

double mixer_gain_to_endpoint_db(int32_t gain, double min_db, double max_db) {
    // Whole hundredths inside the range: its ends need not be whole.
    long min_cb = std::lround(std::ceil(min_db * 100.0 - 1e-6));
    long max_cb = std::lround(std::floor(max_db * 100.0 + 1e-6));
    return static_cast<double>(mixer_gain_to_centibel(gain, min_cb, max_cb)) / 100.0;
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

#elif defined(_WIN32)

namespace {
template <class T>
struct ComRelease {
    void operator()(T *p) const { p->Release(); }
};
template <class T>
using Com = std::unique_ptr<T, ComRelease<T> >;

// Defined here: mingw-w64 ships the key only for a translation unit that defines it.
constexpr PROPERTYKEY FRIENDLY_NAME = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};

struct Endpoint {
    Com<IMMDeviceEnumerator> devices;  // set while -V is in use
    Com<IAudioEndpointVolume> volume;  // none while the endpoint is gone
    std::wstring id;                   // the endpoint's, to find it again
    bool follows_default = false;      // the default endpoint, whichever it is now
    bool com_owned = false;            // this thread's COM was started here, to be ended at close
    float min_db = 0, max_db = 0;
    UINT channels = 0;  // 0: one level for all channels (the endpoint gives no channel levels)
};
Endpoint endpoint;

// UTF-8, as PortAudio names its devices.
std::string narrow(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

std::string friendly_name(IMMDevice *device) {
    IPropertyStore *raw = nullptr;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &raw))) return {};
    Com<IPropertyStore> store(raw);
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string name;
    if (SUCCEEDED(store->GetValue(FRIENDLY_NAME, &v)) && v.vt == VT_LPWSTR) name = narrow(v.pwszVal);
    PropVariantClear(&v);
    return name;
}

std::wstring id_of(IMMDevice *device) {
    wchar_t *raw = nullptr;
    if (FAILED(device->GetId(&raw))) return {};
    std::wstring id = raw;
    CoTaskMemFree(raw);
    return id;
}

// The active render endpoint whose name is `name`, else with `prefix` the
// first whose name begins with it.
Com<IMMDevice> endpoint_named(IMMDeviceEnumerator *devices, const std::string &name, bool prefix) {
    IMMDeviceCollection *raw = nullptr;
    if (name.empty() || FAILED(devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &raw))) return nullptr;
    Com<IMMDeviceCollection> all(raw);
    UINT count = 0;
    all->GetCount(&count);
    Com<IMMDevice> prefixed;
    for (UINT i = 0; i < count; i++) {
        IMMDevice *d = nullptr;
        if (FAILED(all->Item(i, &d))) continue;
        Com<IMMDevice> device(d);
        std::string n = friendly_name(d);
        if (n == name) return device;
        if (prefix && !prefixed && n.rfind(name, 0) == 0) prefixed = std::move(device);
    }
    return prefixed;
}

Com<IMMDevice> default_endpoint() {
    IMMDevice *d = nullptr;
    if (FAILED(endpoint.devices->GetDefaultAudioEndpoint(eRender, eConsole, &d))) return nullptr;
    return Com<IMMDevice>(d);
}

// The endpoint that -o plays to: by the PortAudio device's name, and the
// default endpoint for a host API's default device ("Microsoft Sound Mapper",
// "Primary Sound Driver"), which follows it.
Com<IMMDevice> endpoint_of(const char *output_device) {
    int index = find_device(output_device);
    const PaDeviceInfo *info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
    if (!info) return nullptr;
    std::string name = info->name ? info->name : "";
    // MME cuts names to 31 characters: such a name may be the start of the endpoint's.
    bool cut = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0) == MAXPNAMELEN;
    if (Com<IMMDevice> d = endpoint_named(endpoint.devices.get(), name, cut)) return d;
    const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
    if (!api || api->defaultOutputDevice != index) return nullptr;
    endpoint.follows_default = true;
    return default_endpoint();
}

// The volume of `device` in use from now on; the error if it has none.
HRESULT activate(IMMDevice *device) {
    endpoint.volume.reset();
    endpoint.id = id_of(device);
    IAudioEndpointVolume *raw = nullptr;
    HRESULT hr = device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&raw));
    Com<IAudioEndpointVolume> volume(raw);
    float step = 0;
    if (SUCCEEDED(hr)) hr = volume->GetVolumeRange(&endpoint.min_db, &endpoint.max_db, &step);
    if (SUCCEEDED(hr) && endpoint.max_db <= endpoint.min_db) hr = E_UNEXPECTED;
    if (FAILED(hr)) return hr;
    UINT channels = 0;
    // Wine gives no channel levels (E_NOTIMPL): one level, the louder channel's.
    endpoint.channels = SUCCEEDED(volume->GetChannelCount(&channels)) && channels >= 2 ? channels : 0;
    // Without a volume of its own in the device, Windows scales the samples in shared mode.
    DWORD hardware = 0;
    const char *where_applied = FAILED(volume->QueryHardwareSupport(&hardware)) ? "hardware support not reported"
                                : (hardware & ENDPOINT_HARDWARE_SUPPORT_VOLUME) ? "in the device's hardware"
                                                                                : "in software by Windows";
    LOGI("endpoint volume of \"%s\": %.2f dB to %.2f dB, %s, %s", friendly_name(device).c_str(),
         static_cast<double>(endpoint.min_db), static_cast<double>(endpoint.max_db),
         endpoint.channels ? "each channel" : "one level for all channels", where_applied);
    endpoint.volume = std::move(volume);
    return S_OK;
}

// The endpoint in use again after it was gone, or the default one after another became it.
void find_again() {
    Com<IMMDevice> device;
    if (endpoint.follows_default) {
        device = default_endpoint();
        if (device && endpoint.volume && id_of(device.get()) == endpoint.id) return;
    } else {
        IMMDevice *d = nullptr;
        if (endpoint.volume || FAILED(endpoint.devices->GetDevice(endpoint.id.c_str(), &d))) return;
        device.reset(d);
    }
    if (device) activate(device.get());
}

float endpoint_db(int32_t gain) {
    return static_cast<float>(mixer_gain_to_endpoint_db(gain, endpoint.min_db, endpoint.max_db));
}

HRESULT set_levels(int32_t left, int32_t right) {
    IAudioEndpointVolume *v = endpoint.volume.get();
    if (!v) return E_POINTER;
    float louder = endpoint_db(left > right ? left : right);
    HRESULT hr = S_OK;
    if (endpoint.channels) {
        for (UINT ch = 0; ch < endpoint.channels && SUCCEEDED(hr); ch++)
            hr = v->SetChannelVolumeLevel(ch,
                                          ch == 0   ? endpoint_db(left)
                                          : ch == 1 ? endpoint_db(right)
                                                    : louder,
                                          nullptr);
    } else {
        hr = v->SetMasterVolumeLevel(louder, nullptr);
    }
    if (SUCCEEDED(hr)) hr = v->SetMute(left <= 0 && right <= 0, nullptr);
    float now = 0;
    BOOL muted = FALSE;
    if (SUCCEEDED(hr)) hr = v->GetMasterVolumeLevel(&now);
    if (SUCCEEDED(hr)) hr = v->GetMute(&muted);
    if (SUCCEEDED(hr))
        LOGD("endpoint volume left: %.2f dB right: %.2f dB, reads %.2f dB%s", static_cast<double>(endpoint_db(left)),
             static_cast<double>(endpoint_db(right)), static_cast<double>(now), muted ? ", muted" : "");
    return hr;
}
}  // namespace

bool mixer_open(const char *setting, const char *output_device) {
    if (!std::strcmp(output_device, "-")) {
        LOGW("-V %s: standard output has no mixer; the volume stays on the samples", setting);
        return false;
    }
    const char *at = std::strchr(setting, '@');
    std::string wanted = at ? at + 1 : "";
    std::string where = at ? "endpoint " + wanted : "the endpoint of " + std::string(output_device);
    // PortAudio may have made this thread single-threaded COM already: joined
    // as such, so that COM stays up here after PortAudio ends its own use.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == RPC_E_CHANGED_MODE) hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    endpoint.com_owned = SUCCEEDED(hr);
    IMMDeviceEnumerator *raw = nullptr;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void **>(&raw));
    endpoint.devices.reset(raw);
    Com<IMMDevice> device;
    if (SUCCEEDED(hr)) device = at ? endpoint_named(raw, wanted, true) : endpoint_of(output_device);
    if (device) hr = activate(device.get());
    if (!device || FAILED(hr)) {
        if (!device && SUCCEEDED(hr))
            LOGW("-V %s: no active render endpoint for %s; the volume stays on the samples", setting, where.c_str());
        else
            LOGW("-V %s: endpoint volume of %s: error 0x%08lx; the volume stays on the samples", setting, where.c_str(),
                 static_cast<unsigned long>(hr));
        mixer_close();
        return false;
    }
    return true;
}

bool mixer_set_volume(int32_t left, int32_t right) {
    if (!endpoint.devices) return false;
    find_again();
    HRESULT hr = set_levels(left, right);
    if (FAILED(hr) && endpoint.volume) {
        // Unplugged and back, the endpoint has a new volume object.
        endpoint.volume.reset();
        find_again();
        hr = set_levels(left, right);
    }
    if (!endpoint.volume)
        LOGW("endpoint volume: the endpoint is gone; the samples carry the volume meanwhile");
    else if (FAILED(hr))
        LOGW("endpoint volume: error 0x%08lx; the samples carry the volume meanwhile", static_cast<unsigned long>(hr));
    return SUCCEEDED(hr);
}

void mixer_close() {
    endpoint.volume.reset();
    endpoint.devices.reset();
    if (endpoint.com_owned) CoUninitialize();
    endpoint = Endpoint{};
}

#else

bool mixer_open(const char *setting, const char *) {
    LOGW("mixer control %s: not supported on this system; the volume stays on the samples", setting);
    return false;
}

bool mixer_set_volume(int32_t, int32_t) { return false; }

void mixer_close() {}

#endif
