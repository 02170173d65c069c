#include "server/sessions.h"
