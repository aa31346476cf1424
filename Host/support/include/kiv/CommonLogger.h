// The host support library: the logger that the host and its plug-ins share.
#ifndef KIV_HOST_COMMONLOGGER_H
#define KIV_HOST_COMMONLOGGER_H

#include <log4cplus/logger.h>

#include <kiv/SupportExport.h>

// Name of the shared logger, for hosts that configure it.
#define KIV_COMMON_LOGGER_NAME "kiv"

namespace kiv {

// A handle on the host's common logger; cheap to fetch, not to be kept.
KIV_SUPPORT_API log4cplus::Logger CommonLogger();

}  // namespace kiv

#endif
