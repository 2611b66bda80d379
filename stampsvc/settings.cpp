/*
 * Holds the settings path that main fills and the worker reads.
 */
#include "stampsvc/settings.h"

std::string g_strIniPath;
