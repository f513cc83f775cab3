// The header prefix (bytes 0..127) as a JSON description of the 15 caller
// fields, the form `inspect --json` writes and `prefix` and `header --fields`
// read:
//
//   {"fields": [{"id": 0, "hex": "5a4e5231"},
//               {"id": 3, "value": 7, "byteOrder": "little"}, ...]}
//
// A caller field (ids 0..5, 7..15) gives either "hex" (exactly its size in
// bytes) or an unsigned "value" with its "byteOrder" ("little" or "big");
// "offset" and "size", when given, must be the layout's. A field left out is
// zero-filled. Field 6 (the size field) and fields 16..19 are computed when
// the image is built: whatever they hold is ignored, so that a whole
// `inspect --json` document is a description. Other keys of the document
// (inspect's "length", "complete", ...) are ignored; an unknown key inside a
// field is an error.
#ifndef QUV_SIGN_DESCRIPTION_H
#define QUV_SIGN_DESCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

namespace quv_sign {

/// The 128 prefix bytes of the description in `text`; false with one line
/// in `error` (naming the field) when it is not a valid description.
bool prefixFromDescription(const std::string& text, std::vector<std::uint8_t>& prefix,
                           std::string& error);

}  // namespace quv_sign

#endif  // QUV_SIGN_DESCRIPTION_H
