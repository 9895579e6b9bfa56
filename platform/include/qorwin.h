// The Windows view of this machine: everything the system's code calls in place of the Windows API.
#pragma once
#include "qorwin/types.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include "qorwin/format.h"
#include "qorwin/cstring.h"
#include "qorwin/handle.h"
#include "qorwin/file.h"
#include "qorwin/sync.h"
#include "qorwin/time.h"
#include "qorwin/registry.h"
#include "qorwin/profile.h"
#include "qorwin/sysinfo.h"
