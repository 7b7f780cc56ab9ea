#include "failure_diagnosis.h"
