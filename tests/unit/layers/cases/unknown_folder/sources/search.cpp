#include "sources/search.h"
#include "network/socket.h"
