#include "compose_ps.h"
