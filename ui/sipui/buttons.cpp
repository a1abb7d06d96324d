// Button events and the commands they run.
#include "ui/qorsipui.h"
