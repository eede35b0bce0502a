#pragma once
#include "core/C.h"
#include "server/Conn.h"
