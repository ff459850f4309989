// The container templates of the plug-in, all in one include.
#pragma once

#include "ezrutil.h"
#include "ezralloc.h"
#include "ezrstring.h"
#include "ezrlist.h"
#include "ezrkeylist.h"
