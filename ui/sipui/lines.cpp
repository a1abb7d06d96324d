// What the display shows of the lines: states, caller identity, registration, NAT and audio state.
#include "ui/qorsipui.h"
