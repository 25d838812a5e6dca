#pragma once
// The library's tests take their temporary folders, environment overrides and file helpers from
// the shared test support.
#include "tests/support/temp_home.h"
