// The control protocol's entry points (control/).
#pragma once

#include <cstdint>

#include "core/log.h"

void plexo(LogLevel level, const char *server, const uint8_t mac[6], const char *name, const char *namefile,
           const char *modelname, uint32_t max_sample_rate);
void plexo_stop();       // async-signal-safe: clears the running flag and wakes
bool plexo_stopping();   // the stop was asked for and not yet logged
void wake_controller();  // any thread
