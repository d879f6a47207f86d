#pragma once

// Everything the rest of the program needs of the settings.

#include "settings/settings_document.h"
#include "settings/settings_file.h"
#include "settings/settings_io.h"
#include "settings/settings_records.h"
#include "settings/settings_values.h"
