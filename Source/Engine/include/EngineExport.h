// What the colour engine exports from the libraries it is linked into.
#ifndef KIV_ENGINEEXPORT_H
#define KIV_ENGINEEXPORT_H

#define KIV_ENGINE_API __attribute__((visibility("default")))

#endif
