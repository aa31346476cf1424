// The precompiled header of the plug-in's sources: what most of them include.
#ifndef KIV_STDAFX_H
#define KIV_STDAFX_H

#include <cstdint>
#include <cstring>
#include <iostream>
#include <lua.hpp>
#include <sstream>
#include <string>

#include "PluginExport.h"
#include "PluginLog.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/CommonLogger.h>

#endif
