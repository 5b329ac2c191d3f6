// A core file that includes the wire layer below it.
#include "wire/frame.h"
