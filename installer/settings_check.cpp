#include "settings_check.h"
