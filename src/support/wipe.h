// Wiping secrets: keys, password blocks and plaintext passwords are
// overwritten with zeros before their memory is given up, by a store that the
// compiler may not drop as dead.
#pragma once

#include <cstddef>

void WipeSecret(void *bytes, size_t length);
