#include "server/handlers.h"
