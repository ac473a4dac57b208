// Quorvel: the shared records of all threads, the log macros and the
// entry points by which the subsystems meet. One header per subsystem holds
// its part; this one gathers them for the program, which starts and stops
// them all (no subsystem includes it).
#pragma once

#include "core/platform.h"
#include "core/log.h"
#include "core/log_queue.h"
#include "core/ring.h"
#include "core/util.h"
#include "stream/stream_api.h"
#include "output/output_api.h"
#include "decode/decode_api.h"
#include "process/process_api.h"
#include "control/control_api.h"
