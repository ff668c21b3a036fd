// The whole toolkit.
#pragma once

#include "platform/gui/animation.h"
#include "platform/gui/app.h"
#include "platform/gui/canvas.h"
#include "platform/gui/clipboard.h"
#include "platform/gui/entry.h"
#include "platform/gui/events.h"
#include "platform/gui/geometry.h"
#include "platform/gui/object.h"
#include "platform/gui/open_url.h"
#include "platform/gui/resource.h"
#include "platform/gui/scroll.h"
#include "platform/gui/text.h"
#include "platform/gui/theme.h"
#include "platform/gui/widget.h"
