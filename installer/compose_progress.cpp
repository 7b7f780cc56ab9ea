#include "compose_progress.h"
