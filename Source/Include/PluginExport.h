// What the plug-in exports: its entry point and the functions hosts and
// tests call; everything else stays hidden.
#ifndef KIV_PLUGINEXPORT_H
#define KIV_PLUGINEXPORT_H

#define KIV_API __attribute__((visibility("default")))
// Header-defined functions that are part of the library's interface: emitted
// and exported even where every call is inlined.
#define KIV_INLINE_API inline __attribute__((visibility("default"), used))

#endif
