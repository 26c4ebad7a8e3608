#include "launcher/streamutils.h"
