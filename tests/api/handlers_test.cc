#include "api/fixture.h"
