// A decoded picture as the QImage the remote-screen item shows, without a copy.
#pragma once

#include <QImage>

#include <qk_encode/decoded_frame.h>

namespace qk_ui::shell {

// The image is laid over the frame's own RGBA buffer and holds the frame until its last copy
// is gone (after the texture was made from it), so the decode thread does not write that
// buffer again while it is shown. A frame whose buffer does not match its size gives a null
// image.
QImage wrap_decoded_frame(qk_encode::DecodedFrameHandle frame);

}  // namespace qk_ui::shell
