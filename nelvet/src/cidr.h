// libcidr's header declares C functions without a C++ linkage guard.
#pragma once

extern "C" {
#include <libcidr.h>
}
