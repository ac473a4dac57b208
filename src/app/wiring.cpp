/*
 * Connects the subsystems by callbacks: stream, output and decode events wake the controller, and
 * some stream and output events also drive the decoder. Each record is filled locally, then handed
 * to its subsystem's setter in one call.
 */
#include "app/wiring.h"

#include "control/control_api.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

void wire_subsystems() {
    StreamListener stream;
    stream.changed = wake_controller;
    stream.input_arrived = decode_input_arrived;
    // A decode step may idle until the index fetch ends.
    stream.index_ready = decode_wake_thread;
    stream.stopping = plexo_stopping;
    stream_set_listener(stream);

    OutputListener output;
    output.changed = wake_controller;
    output.track_begun = decode_wake_thread;
    output.room_freed = decode_room_freed;
    output_set_listener(output);

    DecodeListener decode;
    decode.ended = wake_controller;
    decode_set_listener(decode);
}
