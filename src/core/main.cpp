/*
 * The program's entry point, which does nothing and returns success.
 */
#include "core/player.h"

int main() { return 0; }
