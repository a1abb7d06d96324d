#include "sip/qorsipprotocol.h"
