// Handle indexes: the small numbers the shell shows for firmware handles
// and reads back, stable for as long as the shell runs. They belong to the
// handle database (HandleDatabase.h), which also frees the numbering when
// the shell ends (FreeHandleDatabase, called by the image entry).
#pragma once

#include <Library/HandleDatabase/HandleDatabase.h>
