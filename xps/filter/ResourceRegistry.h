// The resource parts written for one job. A resource with a given key is the
// same for every page that needs it, so it is written once per job and then
// only attached to further pages. Lives as long as the filter.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/ResourcePartWriter.h"

#include <map>
#include <u16string>
