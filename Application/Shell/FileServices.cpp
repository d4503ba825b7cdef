// File services and current directories.
#include <Application/Shell/Environment.h>
#include <Application/Shell/FileServices.h>

void ForgetCurrentDirectory() { StoreEnvVariable(u"cwd", nullptr, TRUE); }
