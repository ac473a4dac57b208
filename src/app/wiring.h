// The program's wiring: fills in the listener records by which the lower
// subsystems tell the upper ones, so that none of them calls up by name.
#pragma once

// Before any subsystem starts.
void wire_subsystems();
