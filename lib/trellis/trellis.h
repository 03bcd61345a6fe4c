#pragma once
// The whole runtime in one include.

#include "trellis/builder.h"
#include "trellis/error_code.h"
#include "trellis/extended_error.h"
#include "trellis/plugins.h"
#include "trellis/registry.h"
#include "trellis/spawner.h"
#include "trellis/stringifier.h"
#include "trellis/supervisor.h"
#include "trellis/system_context.h"
