#include "server/routes.h"
