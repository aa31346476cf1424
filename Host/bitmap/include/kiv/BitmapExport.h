// What the bitmap library exports; everything else stays hidden.
#ifndef KIV_HOST_BITMAPEXPORT_H
#define KIV_HOST_BITMAPEXPORT_H

#define KIV_BITMAP_API __attribute__((visibility("default")))

#endif
