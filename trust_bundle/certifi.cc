#include "certifi.h"
