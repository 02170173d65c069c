#include "server/http_util.h"
