#include "run_progress.h"
