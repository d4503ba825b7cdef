// Shell path text: cleaning and cutting elements.
#pragma once

#include <Uefi.h>

// Cleans a path in place: '/' becomes '\', doubled backslashes and "\.\"
// go, a trailing "\." loses its dot, and "\.." removes the element before.
void CleanPath(CHAR16 *Path);
// Cuts the last element off a path; TRUE when something was cut.
bool RemoveLastElement(CHAR16 *Path);
