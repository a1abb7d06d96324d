// Dialing: the dial string, dial rules, speed dials and the last dialled numbers.
#include "ui/qorsipui.h"
