#pragma once

// Everything the rest of the program needs of the settings.

#include "core/settings/settings_file.h"
#include "core/settings/settings_io.h"
#include "core/settings/settings_records.h"
#include "core/settings/settings_values.h"
