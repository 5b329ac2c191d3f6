// The version texts handed to callers.
#pragma once

#include <cstddef>

// Turns a FileVersion text of the form X.Y(Z) into X.Y.0.Z; any other text is
// copied unchanged. Returns false when the result does not fit capacity.
bool FormatFileVersion(const char *fileVersion, char *out, size_t capacity);
