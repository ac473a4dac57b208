// The sound libraries below PortAudio: their own messages and a configuration
// that PortAudio cannot enumerate.
#pragma once

// Call before every Pa_Initialize. Routes PortAudio's, ALSA's and JACK's
// messages to the output log at debug level (dropped below it) and gives an ALSA configuration
// without a default device a stand-in that fails to open, so that the device
// enumeration of PortAudio 19.6 does not abort (on Linux only).
void sound_libs_prepare();
