#include "timeout_conn.h"
