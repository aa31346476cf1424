// The metadata kept with bitmap handles, on the host's side: the handle
// record itself is shared with the plug-in and has no room for it. Entries
// are keyed by the record's address, unique while the handle lives, and
// the handles' __gc forgets them; a handle without an entry has none.
#ifndef KIV_KIVHOST_HANDLEMETADATA_H
#define KIV_KIVHOST_HANDLEMETADATA_H

#include <kiv/ImageMetadata.h>

namespace kiv {

// Replaces the handle's metadata; one with no ICC, EXIF or XMP is
// forgotten. May throw std::bad_alloc.
void KeepMetadata(const void* handle, ImageMetadata metadata);

// The handle's metadata, null when it has none. Valid until it is kept
// anew or forgotten.
const ImageMetadata* FindMetadata(const void* handle);

void ForgetMetadata(const void* handle);

}  // namespace kiv

#endif
