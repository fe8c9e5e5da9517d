// Every protocol type of both protocols.
#pragma once

#include "qk_proto/bounded.h"
#include "qk_proto/codec.h"
#include "qk_proto/control.h"
#include "qk_proto/error.h"
#include "qk_proto/homebase.h"
#include "qk_proto/ids.h"
#include "qk_proto/input_event.h"
#include "qk_proto/transfer.h"
#include "qk_proto/version.h"
#include "qk_proto/video.h"
#include "qk_proto/wire.h"
