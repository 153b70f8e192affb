#include "app/features/system_tray/connection_check_source.h"
