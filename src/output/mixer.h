// Volume on the output device's own mixer control (-V): the server's volume
// goes to the control, and the samples pass at unity (replay gain and fades
// still apply to them).
#pragma once

#include <cstdint>

// `setting` is "<control>[@<mixer device>]": an ALSA simple element (such as
// "PCM" or "Master") of the mixer device, by default the card of the output
// device when its name is an ALSA hw: or plughw: name, else "default".
// On Windows the control is the endpoint volume of the render endpoint that
// `output_device` plays to, or of the endpoint whose name begins with the
// text after the '@'; the control's name is not used there.
// False, logged, when the control cannot be used: the volume then stays on
// the samples, as it does on standard output (`output_device` "-").
bool mixer_open(const char *setting, const char *output_device);
// When a control is open: sets it for these 16.16 gains and returns true.
bool mixer_set_volume(int32_t left, int32_t right);
void mixer_close();

// Where on the control's dB range (hundredths of a dB) a 16.16 gain goes:
// its level in dB, at most 0 dB and the control's maximum, at least its
// minimum; 0 is the minimum.
long mixer_gain_to_centibel(int32_t gain, long min_cb, long max_cb);
// The same for an endpoint's range in dB (Windows): in dB, on whole
// hundredths inside the range.
double mixer_gain_to_endpoint_db(int32_t gain, double min_db, double max_db);
