// Mouse and keyboard input on the phone window.
#include "ui/qorsipui.h"
