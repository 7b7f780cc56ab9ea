#include "existing_install.h"
