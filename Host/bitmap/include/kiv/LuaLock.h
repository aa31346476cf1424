// The host's process-wide Lua lock. Whoever runs Lua code in the host's
// state from outside the script's own call chain takes it first. It is
// recursive, so code already running under it (a script command posting a
// status message) may take it again on the same thread.
#ifndef KIV_HOST_LUALOCK_H
#define KIV_HOST_LUALOCK_H

#include <kiv/BitmapExport.h>

namespace kiv {

// Both return 0; callers may ignore the result.
KIV_BITMAP_API int lock_for_Lua();
KIV_BITMAP_API int lock_for_Lua_release();

}  // namespace kiv

#endif
