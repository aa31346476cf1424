// What the support library exports; everything else stays hidden.
#ifndef KIV_HOST_SUPPORTEXPORT_H
#define KIV_HOST_SUPPORTEXPORT_H

#define KIV_SUPPORT_API __attribute__((visibility("default")))

#endif
