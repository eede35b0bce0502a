#pragma once
#include "messaging/Base.h"
